// The inspection sink against the disk: the same steps, taken once on disk and
// once only in the inspection's record, must succeed and fail alike, charge
// the budget alike, and leave the inspection's folder uncreated.
#include <gtest/gtest.h>

#include <string>

#include "child.h"
#include "common.h"
#include "ctr_builder.h"
#include "internal.h"
#include "tree.h"

namespace {

enum Op { WRITE, COPY, DIRECTORY };

struct Step {
  Op op;
  const char *path;      // below the stage
  CtrSpan span;          // COPY
  bool digest;           // COPY: check against the span's true digest
  bool wrong;            // COPY: ... or against a wrong one
  uint64_t budget_used;  // bytes already charged before the step
  bool ok;
  const char *message;  // after the stage's path, when not ok
};

struct Outcome {
  bool ok;
  OrvCtrExtractResult result;
  std::string message;
  uint64_t bytes;
  size_t entries;
};

Outcome take(const Step &s, FILE *input, uint64_t size, const std::string &stage, CtrRun *run,
             const Bytes &data) {
  char error[512] = "";
  CtrReader r{input, size, s.budget_used, 0, ORV_CTR_EXTRACT_OK, error, sizeof error, nullptr, nullptr, run};
  std::string path = stage + "/" + s.path;
  // A span past the data is refused before any digest matters.
  bool inside = s.span.offset + s.span.size <= data.size();
  Bytes digest = inside ? sha256_of(data.data() + s.span.offset, (size_t)s.span.size) : Bytes(32, 0);
  if (s.wrong) digest[5] ^= 1;
  bool ok = s.op == WRITE  ? ctr_write(&r, path.c_str(), "12345", 5)
            : s.op == COPY ? ctr_copy(&r, s.span, path.c_str(), s.digest || s.wrong ? digest.data() : nullptr)
                           : ctr_directory(&r, path.c_str());
  return Outcome{ok, r.result, error, r.output_bytes, r.entries};
}

}  // namespace

TEST(InspectionSink, SucceedsAndFailsLikeTheDisk) {
  ScratchDir dir;
  Bytes data = pattern_bytes(100000, 4);
  ASSERT_TRUE(write_package(dir / "input", data));
  std::string disk = dir / "stage";
  std::string look = dir / "look";  // never created
  ASSERT_TRUE(make_dir(disk));
  const char *create = "cannot create new output file: ";
  const char *folder = "duplicate or invalid directory: ";
  const Step steps[] = {
      {DIRECTORY, "a", {}, false, false, 0, true, ""},
      {WRITE, "a/f", {}, false, false, 0, true, ""},
      {DIRECTORY, "a/b/c", {}, false, false, 0, true, ""},  // missing parents are made
      {WRITE, "a/b/c/g", {}, false, false, 0, true, ""},
      {WRITE, "a/f", {}, false, false, 0, false, create},
      {COPY, "a/f", {0, 10}, false, false, 0, false, create},
      {DIRECTORY, "a/f", {}, false, false, 0, false, folder},
      {DIRECTORY, "a/b", {}, false, false, 0, false, folder},
      {WRITE, "a/f/below", {}, false, false, 0, false, create},
      {WRITE, "missing/f", {}, false, false, 0, false, create},
      {COPY, "good", {17, 70000}, true, false, 0, true, ""},
      {COPY, "unchecked", {17, 70000}, false, false, 0, true, ""},
      {COPY, "empty", {100000, 0}, false, false, 0, true, ""},
      {COPY, "bad", {17, 70000}, false, true, 0, false, "content SHA-256 mismatch"},
      {COPY, "outside", {99999, 2}, false, false, 0, false, "truncated or out-of-range archive section"},
      {COPY,
       "checked-outside",
       {99999, 2},
       true,
       false,
       0,
       false,
       "truncated or out-of-range archive section"},
      {WRITE,
       "over",
       {},
       false,
       false,
       CTR_OUTPUT_BYTES - 4,
       false,
       "extraction exceeds 1 GiB / 100000-entry limit"},
      {WRITE, "full", {}, false, false, CTR_OUTPUT_BYTES - 5, true, ""},
      {DIRECTORY, "A", {}, false, false, 0, !orv_names_ignore_case(), folder},  // "a" in another case
  };
  FILE *in_disk = fopen((dir / "input").c_str(), "rb");
  FILE *in_look = fopen((dir / "input").c_str(), "rb");
  ASSERT_TRUE(in_disk && in_look);
  OrvCtrFacts facts = {};
  CtrRun run = {&ctr_inspection_sink, nullptr, &facts, look.c_str(), nullptr, 0, 0, 0};
  for (const Step &s : steps) {
    Outcome d = take(s, in_disk, data.size(), disk, nullptr, data);
    Outcome i = take(s, in_look, data.size(), look, &run, data);
    std::string what = s.path;
    EXPECT_EQ(d.ok, s.ok) << what << ": " << d.message;
    std::string message = s.message;
    if (message == create || message == folder) message += disk + "/" + s.path;
    if (!s.ok) {
      EXPECT_EQ(d.message, message) << what;
    }
    EXPECT_EQ(i.ok, d.ok) << what;
    EXPECT_EQ(i.result, d.result) << what;
    std::string expected = d.message;
    if (expected.find(disk) != std::string::npos) expected.replace(expected.find(disk), disk.size(), look);
    EXPECT_EQ(i.message, expected) << what;
    EXPECT_EQ(i.bytes, d.bytes) << what;
    EXPECT_EQ(i.entries, d.entries) << what;
  }
  fclose(in_disk);
  fclose(in_look);
  ctr_names_free(run.names);
  EXPECT_FALSE(entry_exists(look));
}
