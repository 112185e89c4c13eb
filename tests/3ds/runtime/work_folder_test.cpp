// Where default outputs land: an installed copy uses the per-user cache folder, a
// portable copy its own folder, and a development build its checkout. What is
// installed is the program built without the checkout's record, so it never
// finds the checkout, not even from inside the build folder.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <string>

#include "child.h"
#include "ctr_builder.h"
#include "tree.h"

namespace {

// Copies the program that is installed into `folder`, as an installation would;
// without a folder, the program where the build made it.
std::string install_copy(const std::string &folder) {
  if (folder.empty()) return ORV_INSTALLED_TOOL_PATH;
  make_dir(folder);
#ifdef _WIN32
  std::string program = folder + "/orvalis-3ds.exe";
  EXPECT_TRUE(write_bytes(program, read_bytes(ORV_INSTALLED_TOOL_PATH)));
#else
  std::string program = folder + "/orvalis-3ds";
  EXPECT_TRUE(write_bytes(program, read_bytes(ORV_INSTALLED_TOOL_PATH)));
  chmod(program.c_str(), 0755);
#endif
  return program;
}

}  // namespace

TEST(WorkFolder, InstalledAndPortableCopies) {
  ScratchDir dir;
  Bytes package = build_cia(CiaPlan{});
  std::string input = dir / "game.cia";
  ASSERT_TRUE(write_package(input, package));
  std::string name = "0004000000abc000-" + hex(sha256_of(package.data(), package.size()));

  struct {
    const char *what;
    std::vector<std::string> env;
    std::string folder;  // where the copy goes; empty: where the build made it
    bool portable;
    std::string expected;
  } cases[] = {
#ifdef _WIN32
      // Every per-user folder is below APPDATA there.
      {"installed",
       {"APPDATA=" + dir / "roaming"},
       dir / "bin",
       false,
       dir / "roaming/orvalis/work/3ds/" + name},
      {"installed, in the build folder",
       {"APPDATA=" + dir / "roaming3"},
       "",
       false,
       dir / "roaming3/orvalis/work/3ds/" + name},
      {"portable",
       {"APPDATA=" + dir / "roaming2"},
       dir / "portable",
       true,
       dir / "portable/work/3ds/" + name},
#else
      {"installed, XDG unset",
       {"HOME=" + dir / "home"},
       dir / "bin",
       false,
       dir / "home/.cache/orvalis/work/3ds/" + name},
      {"installed, XDG set",
       {"HOME=" + dir / "home", "XDG_CACHE_HOME=" + dir / "cache"},
       dir / "bin",
       false,
       dir / "cache/orvalis/work/3ds/" + name},
      {"installed, XDG relative",
       {"HOME=" + dir / "home2", "XDG_CACHE_HOME=cache"},
       dir / "bin",
       false,
       dir / "home2/.cache/orvalis/work/3ds/" + name},
      {"installed, in the build folder",
       {"HOME=" + dir / "home4"},
       "",
       false,
       dir / "home4/.cache/orvalis/work/3ds/" + name},
      {"portable", {"HOME=" + dir / "home3"}, dir / "portable", true, dir / "portable/work/3ds/" + name},
#endif
  };
  for (const auto &c : cases) {
    std::string program = install_copy(c.folder);
    if (c.portable) make_dir(c.folder + "/games");
    // The existing part of the output's path is shown resolved, the rest as typed.
    std::string shown = absolute_of(c.expected);
    ChildOptions options;
    options.env = c.env;
    options.unset = {"XDG_CACHE_HOME", "XDG_DATA_HOME", "APPIMAGE", "APPDIR"};
    ChildResult result = run_child({program, "-x", input}, options);
    EXPECT_EQ(result.status, 0) << c.what << ": " << result.err;
    EXPECT_EQ(result.out, "Extracting " + input + "\nExtracted " + shown + "\n") << c.what;
    EXPECT_TRUE(read_tree(c.expected).count("manifest.ini")) << c.what;
  }
}

// Asked with --info, which creates nothing: the test never writes into the
// checkout, and a package of its own has a name no output there can have.
TEST(WorkFolder, DevelopmentBuildUsesItsCheckout) {
  CiaPlan plan;
  plan.title_id = 0x0004000000fe5700ULL;
  plan.trailing = Bytes(16, 0);
  ScratchDir dir;
  const Bytes nonce = sha256_of((const uint8_t *)dir.path.data(), dir.path.size());
  std::copy(nonce.begin(), nonce.begin() + 16, plan.trailing.begin());
  Bytes package = build_cia(plan);
  std::string input = dir / "game.cia";
  ASSERT_TRUE(write_package(input, package));
  std::string expected = absolute_of(std::string(ORV_SOURCE_DIR) + "/work/3ds/0004000000fe5700-" +
                                     hex(sha256_of(package.data(), package.size())));
  // The per-user folders are the test's own, so that only the checkout can be the answer.
  ChildResult result = run_child({ORV_TOOL_PATH, "--info", input}, own_user_folders(dir / "home"));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(("\n" + result.out).find("\noutput: " + expected + "\n"), std::string::npos) << result.out;
  EXPECT_FALSE(entry_exists(expected));
}
