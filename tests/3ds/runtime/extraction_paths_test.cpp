// The extraction mode's checks of the command line's paths, before any package is read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child.h"
#include "tree.h"

static const std::string control_message =
    "orvalis-3ds: input/output paths may not contain control characters\n";

// The refusal of an input: the words scripts match, the input, then what is wrong.
static std::string refused(const std::string &suffix, const std::string &input, const std::string &reason) {
  return "orvalis-3ds: expected a readable ." + suffix + " file: " + input + ": " + reason + "\n";
}
static const std::string unknown_kind =
    "not a file this program reads: expected .cia, .3ds, .cci, .cxi or .3dsx";

struct PathCase {
  std::string input;  // relative to the scratch folder
  std::vector<std::string> extra;
  int status;
  std::string out;  // "" or "Extracting" (the input line is then expected)
  std::string err;
};

TEST(ExtractionPaths, InputAndOutputChecks) {
  ScratchDir dir;
  // Files that exist but are no packages: the loader, not the path checks, refuses them.
  for (const char *name :
       {"game.cia.bak", "cia", "UPPER.CIA", "Mixed.CiA", "\xc3\xa9t\xc3\xa9.cia", ".cia", "plain.cia"})
    ASSERT_TRUE(write_bytes(dir / name, "not a package"));
  // Refused for their names whether or not they exist (Windows cannot make them).
  for (const char *name : {"tab\t.cia", "del\x7f.cia"}) write_bytes(dir / name, "not a package");
  ASSERT_TRUE(make_dir(dir / "folder.cia"));
  const std::string loader_refusal = "orvalis-3ds: truncated or out-of-range archive section\n";

  const PathCase cases[] = {
      {"tab\t.cia", {}, 2, "", control_message},
      {"del\x7f.cia", {}, 2, "", control_message},
      {"plain.cia", {"--output", "out\nx"}, 2, "", control_message},
      {"game.cia.bak", {}, 2, "", refused("cia", "game.cia.bak", unknown_kind)},
      {"cia", {}, 2, "", refused("cia", "cia", unknown_kind)},
      {"missing.cia", {}, 2, "", refused("cia", "missing.cia", "not found")},
      {"folder.cia", {}, 2, "", refused("cia", "folder.cia", "a folder")},
      // A missing input of another container names the suffix given, in lower case.
      {"missing.3ds", {}, 2, "", refused("3ds", "missing.3ds", "not found")},
      {"MISSING.CCI", {}, 2, "", refused("cci", "MISSING.CCI", "not found")},
      {"missing.Cxi", {}, 2, "", refused("cxi", "missing.Cxi", "not found")},
      {"missing.3DSX", {}, 2, "", refused("3dsx", "missing.3DSX", "not found")},
      {"MISSING.CIA", {}, 2, "", refused("cia", "MISSING.CIA", "not found")},
      {"missing.3ds.bak", {}, 2, "", refused("cia", "missing.3ds.bak", unknown_kind)},
      {"UPPER.CIA", {"--output", "o1"}, 1, "Extracting", loader_refusal},
      {"Mixed.CiA", {"--output", "o2"}, 1, "Extracting", loader_refusal},
      {"\xc3\xa9t\xc3\xa9.cia", {"--output", "o3"}, 1, "Extracting", loader_refusal},
      {".cia", {"--output", "o4"}, 1, "Extracting", loader_refusal},
      // --repo is not checked for control characters here, and is ignored next to --output.
      {"plain.cia", {"--repo", "r\tx", "--output", "o5"}, 1, "Extracting", loader_refusal},
  };
  for (const PathCase &c : cases) {
    std::vector<std::string> argv = {ORV_TOOL_PATH, "-x"};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    argv.push_back(c.input);
    ChildOptions options;
    options.cwd = dir.path;
    ChildResult result = run_child(argv, options);
    EXPECT_EQ(result.status, c.status) << c.input;
    EXPECT_EQ(result.out, c.out.empty() ? "" : "Extracting " + c.input + "\n") << c.input;
    EXPECT_EQ(result.err, c.err) << c.input;
  }
  // Nothing was created by any refused run.
  for (const auto &[name, content] : read_tree(dir.path))
    EXPECT_TRUE(name == "folder.cia" || content == "not a package") << name;
}
