// The extraction mode's checks of the command line's paths, before any package is read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child.h"
#include "tree.h"

static const std::string control_message =
    "orvalis-3ds: input/output paths may not contain control characters\n";
static const std::string not_cia = "orvalis-3ds: expected a readable .cia file\n";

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
      {"game.cia.bak", {}, 2, "", not_cia},
      {"cia", {}, 2, "", not_cia},
      {"missing.cia", {}, 2, "", not_cia},
      {"folder.cia", {}, 2, "", not_cia},
      // A missing input of another container names the suffix given, in lower case.
      {"missing.3ds", {}, 2, "", "orvalis-3ds: expected a readable .3ds file\n"},
      {"MISSING.CCI", {}, 2, "", "orvalis-3ds: expected a readable .cci file\n"},
      {"missing.Cxi", {}, 2, "", "orvalis-3ds: expected a readable .cxi file\n"},
      {"missing.3DSX", {}, 2, "", "orvalis-3ds: expected a readable .3dsx file\n"},
      {"MISSING.CIA", {}, 2, "", not_cia},
      {"missing.3ds.bak", {}, 2, "", not_cia},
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
