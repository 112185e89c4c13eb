/*
 * Puts one package through ctr_extract in inspect mode and then in extract mode, and expects equal
 * results and messages. The inspection goes first because the folder is compared with an earlier
 * snapshot, which the extraction's own output would spoil. A separate helper drives the RomFS step
 * directly on a caller's reader, lending it a temporary run.
 */
#include "agreement.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>

#include "child.h"
#include "tree.h"

// The message with a staging folder's name (".orv-" and digits and dashes) replaced.
static std::string staging_named(std::string message, const std::string &name) {
  size_t at = message.find("/.orv-");
  if (at == std::string::npos) return message;
  size_t end = at + 6;
  while (end < message.size() && (isdigit((unsigned char)message[end]) || message[end] == '-')) end++;
  // Keeps the slash and swaps the rest of the component: with "title", "out/.orv-12-3/a" has at =
  // 3 and end = 13, giving "out/title/a".
  return message.replace(at + 1, end - at - 1, name);
}

static Verdict run(const std::string &input, const std::string &output, OrvCtrMode mode) {
  char error[512];
  OrvCtrFacts facts = {};
  OrvCtrRequest request = {};
  request.mode = mode;
  request.facts = &facts;
  Verdict v;
  v.result =
      ctr_extract(input.c_str(), output.c_str(), nullptr, &request, nullptr, error, sizeof error, nullptr);
  v.message = error;
  // Checked both ways: a failed run that still sets the done flag fails the test too.
  EXPECT_EQ(v.result == ORV_CTR_EXTRACT_OK, (facts.have & ORV_FACT_DONE) != 0) << v.message;
  free(facts.contents);
  free(facts.output);
  return v;
}

void expect_inspection_agrees(const Bytes &package, const std::string &what, Verdict *inspected,
                              Verdict *extracted, const std::string &name) {
  ScratchDir dir;
  std::string input = dir / name;
  ASSERT_TRUE(write_package(input, package));
  ASSERT_TRUE(make_dir(dir / "out"));
  std::string output = dir / "out/title";
  auto before = read_tree(dir.path);
  Verdict i = run(input, output, ORV_CTR_MODE_INSPECT);
  EXPECT_EQ(read_tree(dir.path), before) << what << ": the inspection wrote";
  Verdict e = run(input, output, ORV_CTR_MODE_EXTRACT);
  // The staging folder stands where the inspection names the output folder.
  e.message = staging_named(e.message, "title");
  EXPECT_EQ(i.result, e.result) << what;
  EXPECT_EQ(i.message, e.message) << what;
  if (inspected) *inspected = i;
  if (extracted) *extracted = e;
}

Verdict inspect_romfs(CtrReader *r, CtrSpan rom, const std::string &stage) {
  OrvCtrFacts facts = {};
  CtrRun run = {};
  run.sink = &ctr_inspection_sink;
  run.facts = &facts;
  run.stage = stage.c_str();
  CtrRun *saved = r->run;
  r->run = &run;
  ctr_romfs_extract(r, rom, stage.c_str());
  // The temporary run lives in this stack frame, so the reader must not keep pointing to it after
  // the return.
  r->run = saved;
  ctr_names_free(run.names);
  return Verdict{r->result, r->error};
}
