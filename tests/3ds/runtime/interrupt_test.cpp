// A signal in the middle of an extraction: the program removes its staging
// folder, publishes nothing and ends by that signal.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "child.h"
#include "ctr_builder.h"
#include "threedsx_builder.h"
#include "tree.h"

extern char **environ;

// Runs an extraction of `input` for each signal, interrupts it once the file
// `watched` appears in its staging folder, and checks that nothing is left.
static void interrupt_during(const std::string &input, const std::string &watched, const ScratchDir &dir) {
  ASSERT_TRUE(make_dir(dir / "out"));
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    std::string output = dir / "out/result";
    const char *argv[] = {ORV_TOOL_PATH, "-x", "--output", output.c_str(), input.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, (char *const *)argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    // Wait for the large file to appear, then interrupt.
    bool seen = false;
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!seen && std::chrono::steady_clock::now() < give_up) {
      for (const std::string &stage : entries_starting_with(dir / "out", ".orv-"))
        if (entry_exists(dir / "out/" + stage + "/" + watched)) seen = true;
      if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (seen) kill(pid, signal);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(seen) << "the copy was never seen";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal)
        << "signal " << signal << ", status word " << status;
    EXPECT_FALSE(entry_exists(output)) << signal;
    EXPECT_TRUE(entries_starting_with(dir / "out", ".orv-").empty()) << signal;
  }
}

TEST(Interrupt, SignalDuringACopyRemovesTheStagingFolder) {
  // A content large enough that its copy is still running when the test sees
  // its file appear in the staging folder.
  CiaPlan plan;
  plan.contents.push_back(ContentPlan{0x00000001, 1, 0, true, false, Bytes(48u << 20, 0x5A)});
  ScratchDir dir;
  std::string input = dir / "big.cia";
  ASSERT_TRUE(write_package(input, build_cia(plan)));
  interrupt_during(input, "contents/00000001.app", dir);
}

TEST(Interrupt, SignalDuringA3dsxRomfsCopyRemovesTheStagingFolder) {
  ThreedsxPlan plan;
  plan.extended = true;
  plant(plan, THREEDSX_CODE, 0x10, THREEDSX_ABSOLUTE, 0x20);
  plan.romfs = romfs_level3({{"big.bin", std::string(48u << 20, 'Z')}});
  ScratchDir dir;
  std::string input = dir / "big.3dsx";
  ASSERT_TRUE(write_package(input, build_3dsx(plan)));
  interrupt_during(input, "romfs/big.bin", dir);
}
#endif
