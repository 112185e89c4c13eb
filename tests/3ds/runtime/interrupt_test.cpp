// A signal in the middle of an extraction: the program removes its staging
// folder, publishes nothing, says so and ends by that signal.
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
#include "romfs_builder.h"
#include "threedsx_builder.h"
#include "tree.h"

extern char **environ;

// Extracts `package`, written as `name`, and interrupts it with each signal
// once `copied` (a path below the staging folder) appears: a copy large
// enough to be still running then.
static void interrupt_copy(const Bytes &package, const std::string &name, const std::string &copied) {
  ScratchDir dir;
  std::string input = dir / name;
  ASSERT_TRUE(write_package(input, package));
  ASSERT_TRUE(make_dir(dir / "out"));
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    std::string output = dir / "out/result";
    std::string err = dir / "stderr.txt";
    const char *argv[] = {ORV_TOOL_PATH, "-x", "--output", output.c_str(), input.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, (char *const *)argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    // Wait for the large file to appear, then interrupt.
    bool seen = false;
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!seen && std::chrono::steady_clock::now() < give_up) {
      for (const std::string &stage : entries_starting_with(dir / "out", ".orv-"))
        if (entry_exists(dir / "out/" + stage + "/" + copied)) seen = true;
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
    EXPECT_EQ(read_bytes(err), "orvalis-3ds: interrupted; nothing was published\n") << signal;
  }
}

TEST(Interrupt, SignalDuringACopyRemovesTheStagingFolder) {
  CiaPlan plan;
  plan.contents.push_back(ContentPlan{0x00000001, 1, 0, true, false, Bytes(48u << 20, 0x5A)});
  interrupt_copy(build_cia(plan), "big.cia", "contents/00000001.app");
}

TEST(Interrupt, SignalDuringACartridgePartitionCopy) {
  CciPlan card;
  card.ncch.romfs = build_romfs({{"large.bin", std::string(48u << 20, 'Z')}}).bytes;
  interrupt_copy(build_cci(card), "big.3ds", "partitions/0.cxi");
}

TEST(Interrupt, SignalDuringA3dsxRomfsCopyRemovesTheStagingFolder) {
  ThreedsxPlan plan;
  plan.extended = true;
  plant(plan, THREEDSX_CODE, 0x10, THREEDSX_ABSOLUTE, 0x20);
  plan.romfs = romfs_level3({{"big.bin", std::string(48u << 20, 'Z')}});
  interrupt_copy(build_3dsx(plan), "big.3dsx", "romfs/big.bin");
}
#endif
