// Long paths end to end: a deep RomFS tree with names of the longest length
// extracted below an output folder whose own path is long, so that the deepest
// entry's path runs past 1000 characters. Windows once limited paths to 260.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "child.h"
#include "ctr_builder.h"
#include "romfs_builder.h"
#include "tree.h"

TEST(LongPaths, DeepTreeBelowALongOutputIsPublishedWhole) {
  ScratchDir dir;
  // 255 bytes each: one of plain letters (255 UTF-16 units, Windows' most for
  // a name) and one of two-byte letters.
  const std::string plain_name(255, 'p');
  std::string accented_name = "n";
  while (accented_name.size() < 255) accented_name += "\xc3\xa9";  // é
  // 64 folders deep, each level holding a file beside the next folder.
  std::string deepest;
  std::vector<RomfsEntry> entries = {{plain_name + "/top.txt", "top"}};
  std::map<std::string, std::string> expected = {{plain_name, "/"}, {plain_name + "/top.txt", "top"}};
  for (int level = 0; level < 64; level++) {
    deepest += "level_" + std::to_string(level / 10) + std::to_string(level % 10) + "/";
    entries.push_back({deepest + "f", std::to_string(level)});
    expected[deepest.substr(0, deepest.size() - 1)] = "/";
    expected[deepest + "f"] = std::to_string(level);
  }
  entries.push_back({deepest + accented_name, "deepest"});
  expected[deepest + accented_name] = "deepest";

  CiaPlan plan;
  plan.ncch.romfs = build_romfs(entries).bytes;
  std::string input = dir / "game.cia";
  ASSERT_TRUE(write_package(input, build_cia(plan)));
  // The output's own path passes 300 characters through folders the run makes.
  std::string output = dir.path;
  for (char letter = 'a'; output.size() <= 300; letter++) output += "/" + std::string(60, letter);
  output += "/out";
  const std::string deepest_path = output + "/romfs/" + deepest + accented_name;
  ASSERT_GT(deepest_path.size(), 1000u);

  ChildResult result = run_child({ORV_TOOL_PATH, "-x", "--output", output, input});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  // Shown as on any other run: nothing of the form the system calls get.
  EXPECT_EQ(result.out, "Extracting " + input + "\nExtracted " + absolute_of(output) + "\n");
  EXPECT_EQ(result.out.find("\\\\?\\"), std::string::npos);
  EXPECT_EQ(read_tree(output + "/romfs"), expected);
  EXPECT_EQ(read_bytes(deepest_path), "deepest");
  EXPECT_TRUE(entry_exists(output + "/manifest.ini"));
  EXPECT_TRUE(
      entries_starting_with(output.substr(0, output.rfind('/')), ".orv-").empty());  // no staging left
}
