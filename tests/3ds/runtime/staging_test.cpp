// Staging folders beside the output: a run killed outright leaves its own
// behind, and the next run into the same parent removes it; a live run's is
// never touched. A folder that cannot be made is named, with the reason.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "child.h"
#include "common.h"
#include "ctr_builder.h"
#include "romfs_builder.h"
#include "tree.h"

namespace {

// A CIA whose RomFS holds one large file, so that its copy is still going
// when the test looks.
std::string large_romfs_cia(const ScratchDir &dir) {
  CiaPlan plan;
  plan.ncch.romfs = build_romfs({{"a.txt", "alpha"}, {"big.bin", std::string(48u << 20, 'Z')}}).bytes;
  std::string input = dir / "big.cia";
  EXPECT_TRUE(write_package(input, build_cia(plan)));
  return input;
}

RunningChild start_extraction(const std::string &input, const std::string &output) {
  return start_child({ORV_TOOL_PATH, "-x", "--output", output, input});
}

// The staging folder in `parent` once `inside` (a path below it) exists; "" after two minutes.
std::string stage_holding(const std::string &parent, const std::string &inside) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < give_up) {
    for (const std::string &stage : entries_starting_with(parent, ".orv-"))
      if (entry_exists(parent + "/" + stage + "/" + inside)) return stage;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return "";
}

unsigned long long file_bytes(const std::string &folder) {
  unsigned long long total = 0;
  for (const auto &entry : read_tree(folder))
    if (entry.second != "/") total += entry.second.size();
  return total;
}

}  // namespace

// Killed outright (SIGKILL; TerminateProcess on Windows) in the middle of a
// large RomFS: the run's hold ends with it, so the next run takes the folder.
TEST(Staging, AKilledRunsFolderIsRemovedByTheNextRunIntoTheSameParent) {
  ScratchDir dir;
  std::string input = large_romfs_cia(dir);
  RunningChild first = start_extraction(input, dir / "out/first");
  ASSERT_NE(first.handle, -1);
  std::string stage = stage_holding(dir / "out", "romfs/big.bin");
  kill_child(first);
  int status = wait_child(first);
  ASSERT_FALSE(stage.empty()) << "the RomFS copy was never seen";
  ASSERT_EQ(status, 128 + 9);
  ASSERT_TRUE(is_folder(dir / ("out/" + stage))) << "a killed run cleans up nothing";
  unsigned long long left = file_bytes(dir / ("out/" + stage));

  // An inspection removes nothing.
  ASSERT_EQ(orv_mkdirs((dir / "repo/work/3ds/.orv-1-2-3").c_str()), 0);
  ChildResult info = run_child({ORV_TOOL_PATH, "--info", "--repo", dir / "repo", input});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_TRUE(is_folder(dir / "repo/work/3ds/.orv-1-2-3"));
  EXPECT_TRUE(is_folder(dir / ("out/" + stage)));

  ChildResult next = run_child({ORV_TOOL_PATH, "-x", "--output", dir / "out/second", input});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(next.err, "orvalis-3ds: removed a staging folder left by an interrupted extraction: " + stage +
                          " (" + std::to_string(left) + " bytes)\n");
  EXPECT_FALSE(entry_exists(dir / ("out/" + stage)));
  EXPECT_TRUE(entries_starting_with(dir / "out", ".orv-").empty());
  EXPECT_EQ(read_tree(dir / "out/second").count("romfs/big.bin"), 1u);
}

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>

// Two runs into one parent, the first one stopped while it extracts: it still
// lives and holds its folder, so the second leaves it alone.
TEST(Staging, ALiveRunsFolderIsNeverTouched) {
  ScratchDir dir;
  std::string input = large_romfs_cia(dir);
  RunningChild first = start_extraction(input, dir / "out/first");
  ASSERT_NE(first.handle, -1);
  std::string stage = stage_holding(dir / "out", "romfs/big.bin");
  kill((pid_t)first.handle, SIGSTOP);
  int stopped = 0;  // every thread of it, a write in progress finished
  ASSERT_EQ(waitpid((pid_t)first.handle, &stopped, WUNTRACED), (pid_t)first.handle);
  ASSERT_TRUE(WIFSTOPPED(stopped));
  auto before = read_tree(dir / ("out/" + stage));
  ChildResult second = run_child({ORV_TOOL_PATH, "-x", "--output", dir / "out/second", input});
  auto after = read_tree(dir / ("out/" + stage));
  kill((pid_t)first.handle, SIGCONT);
  int status = wait_child(first);
  ASSERT_FALSE(stage.empty()) << "the RomFS copy was never seen";
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.err, "");
  EXPECT_TRUE(before == after) << "the live run's staging folder was changed";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_tree(dir / "out/first"), read_tree(dir / "out/second"));
  EXPECT_TRUE(entries_starting_with(dir / "out", ".orv-").empty());
}

#endif

// An output below a file: the folder that could not be made, and why, as cp says it.
TEST(Staging, AnOutputBelowAFileIsNamedWithTheReason) {
  ScratchDir dir;
  ASSERT_TRUE(write_package(dir / "game.cia", build_cia(CiaPlan{})));
  ASSERT_TRUE(write_bytes(dir / "afile", "not a folder"));
  ChildResult run = run_child({ORV_TOOL_PATH, "-x", "--output", dir / "afile/out", dir / "game.cia"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "orvalis-3ds: cannot create private staging directory: " + absolute_of(dir / "afile") +
                         ": Not a directory\n");
  EXPECT_EQ(read_bytes(dir / "afile"), "not a folder");
}
