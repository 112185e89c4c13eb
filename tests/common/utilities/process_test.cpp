#include <gtest/gtest.h>
#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "common.h"
#include "util_test.h"

// Runs the helper child with the given arguments.
static int run(std::vector<std::string> args, std::string *out, const char *cwd = nullptr,
               const char *home = nullptr, OrvTick tick = nullptr, void *data = nullptr) {
  args.insert(args.begin(), ORV_PROBE_util_child);
  std::vector<const char *> argv;
  for (const std::string &arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  char *output = nullptr;
  int status = orv_run_ticking(argv.data(), cwd, home, &output, tick, data);
  EXPECT_NE(output, nullptr);
  *out = output ? output : "";
  free(output);
  return status;
}

static std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(Run, PassesArgumentsUnchanged) {
  std::string out;
  EXPECT_EQ(
      run({"args", "", "two words", "say \"hi\"", "back\\", "\\\\\"", "tab\there", "'single'", "*"}, &out),
      0);
  EXPECT_EQ(out, "[]\n[two words]\n[say \"hi\"]\n[back\\]\n[\\\\\"]\n[tab\there]\n['single']\n[*]\n");
}

struct StatusCase {
  std::vector<const char *> argv;
  const char *cwd;
  const char *home;
  int status;
};

TEST(Run, StatusOfChildrenAndOfWhatCannotStart) {
  std::string out;
  EXPECT_EQ(run({"exit", "3"}, &out), 3);
  EXPECT_EQ(run({"exit", "255"}, &out), 255);
#ifdef _WIN32
  // A 32-bit exit code of 0x80000000 or more reads as a negative status.
  EXPECT_EQ(run({"exit", "-5"}, &out), -5);
  ScratchDir d;
  std::string child = ORV_PROBE_util_child;
  StatusCase cases[] = {
      {{child.c_str(), "exit", "0", nullptr}, nullptr, nullptr, 0},
      {{nullptr}, nullptr, nullptr, 127},
      {{"C:\\nonexistent\\program.exe", nullptr}, nullptr, nullptr, 127},
      {{"no-such-program-anywhere", nullptr}, nullptr, nullptr, 127},
      {{child.c_str(), "exit", "0", nullptr}, "C:\\nonexistent-folder", nullptr, 127},
      {{child.c_str(), "exit", "0", nullptr}, "C:\\tmp\xFF", nullptr, 127},
      {{child.c_str(), "exit", "0", nullptr}, nullptr, "C:\\home\xFF", 127},
      {{child.c_str(), "args", "\xFF", nullptr}, nullptr, nullptr, 127},
      {{child.c_str(), "exit", "0", nullptr}, d.path.c_str(), d.path.c_str(), 0},
  };
#else
  StatusCase cases[] = {
      {{"/bin/sh", "-c", "exit 0", nullptr}, nullptr, nullptr, 0},
      {{"sh", "-c", "exit 7", nullptr}, nullptr, nullptr, 7},  // found on the search path
      {{"/bin/sh", "-c", "kill -TERM $$", nullptr}, nullptr, nullptr, 128 + 15},
      {{nullptr}, nullptr, nullptr, 127},
      {{"/nonexistent/program", nullptr}, nullptr, nullptr, 127},
      {{"no-such-program-anywhere", nullptr}, nullptr, nullptr, 127},
      {{"/etc/hostname", nullptr}, nullptr, nullptr, 127},  // not executable
      {{"/bin/sh", "-c", "exit 0", nullptr}, "/nonexistent-folder", nullptr, 127},
      {{"/bin/sh", "-c", "exit 0", nullptr}, "/tmp\xFF", nullptr, 127},
      {{"/bin/sh", "-c", "exit 0", nullptr}, nullptr, "/home\xFF", 127},
      {{"/bin/sh", "-c", "echo \xFF", nullptr}, nullptr, nullptr, 127},
  };
#endif
  for (const auto &c : cases) {
    char *output = (char *)"not set";
    EXPECT_EQ(orv_run(c.argv.data(), c.cwd, c.home, &output), c.status) << (c.argv[0] ? c.argv[0] : "(none)");
    ASSERT_NE(output, nullptr);
    if (c.status == 127) {
      EXPECT_STREQ(output, "");
    }
    free(output);
  }
}

TEST(Run, KeepsExactlyTheLastMebibyteOfOutput) {
  const unsigned long long total = 3 * 1048576 + 12345;
  std::string out;
  ASSERT_EQ(run({"emit", std::to_string(total)}, &out), 0);
  ASSERT_EQ(out.size(), 1048576u);
  std::string expected;
  for (unsigned long long i = total - 1048576; i < total; i++)
    expected += (char)(1 + ((i * 2654435761ull) >> 13) % 255);
  EXPECT_TRUE(out == expected);

  ASSERT_EQ(run({"emit", "1048577"}, &out), 0);
  EXPECT_EQ(out.size(), 1048576u);
  ASSERT_EQ(run({"emit", "1000"}, &out), 0);
  EXPECT_EQ(out.size(), 1000u);
}

TEST(Run, MergesErrorsInOrderWithEmptyInputAndWorkingFolder) {
  std::string out;
  EXPECT_EQ(run({"interleave"}, &out), 0);
  EXPECT_EQ(out, "out0\nerr1\nout2\nerr3\n");
  EXPECT_EQ(run({"stdin"}, &out), 0);
  EXPECT_EQ(out, "read 0 end\n");
  ScratchDir d;
  EXPECT_EQ(run({"cwd"}, &out, d.path.c_str()), 0);
  EXPECT_EQ(out, real_path(d.path) + "\n");
}

TEST(Run, WithoutOutputPointerPrintsAfterTheChildEnds) {
  const char *argv[] = {ORV_PROBE_util_child, "interleave", nullptr};
  testing::internal::CaptureStdout();
  int status = orv_run(argv, nullptr, nullptr, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "out0\nerr1\nout2\nerr3\n");
  EXPECT_EQ(status, 0);
  const char *failing[] = {ORV_PROBE_util_child, "exit", "4", nullptr};
  testing::internal::CaptureStdout();
  status = orv_run(failing, nullptr, nullptr, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(status, 4);
}

TEST(Run, HomeReplacesTheHomeVariablesOnly) {
  EnvGuard env;
  env.set("HOME", "/old/home");
  env.set("UserProfile", "/mixed");
  env.set("XDG_CONFIG_HOME", "/config");
#ifndef _WIN32  // names that differ in case only are one variable on Windows
  env.set("home", "/lower");
  env.set("xdg_config_home", "/config2");
#endif
  env.set("HOMEDRIVE", "C:");
  env.set("HOMEPATH", "\\Users\\me");
  env.set("ORV_TEST_MARK", "kept");

  std::string out;
  ASSERT_EQ(run({"env"}, &out, nullptr, "/new home"), 0);
  std::vector<std::string> got = lines(out);
  std::set<std::string> entries(got.begin(), got.end());
  EXPECT_EQ(entries.count("HOME=/new home"), 1u);
  EXPECT_EQ(entries.count("USERPROFILE=/new home"), 1u);
  EXPECT_EQ(entries.count("HOMEDRIVE=C:"), 1u);
  EXPECT_EQ(entries.count("HOMEPATH=\\Users\\me"), 1u);
  EXPECT_EQ(entries.count("ORV_TEST_MARK=kept"), 1u);
  for (const std::string &entry : got) {
    std::string name = entry.substr(0, entry.find('='));
    for (char &c : name) c = (char)toupper((unsigned char)c);
    EXPECT_NE(name, "XDG_CONFIG_HOME") << entry;
    if (name == "HOME" || name == "USERPROFILE") {
      EXPECT_EQ(entry.substr(entry.find('=')), "=/new home");
    }
  }
#ifndef _WIN32  // the child there lists its environment sorted by name
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[got.size() - 2], "HOME=/new home");
  EXPECT_EQ(got.back(), "USERPROFILE=/new home");
#endif

  // Without home the environment passes as it is.
  ASSERT_EQ(run({"env"}, &out), 0);
  got = lines(out);
  entries.clear();
  for (std::string entry : got) {
#ifdef _WIN32  // names keep the spelling of their first setting there: compare them folded
    for (size_t i = 0; i < entry.find('='); i++) entry[i] = (char)toupper((unsigned char)entry[i]);
    entries.insert(entry);
  }
  for (const char *entry :
       {"HOME=/old/home", "USERPROFILE=/mixed", "XDG_CONFIG_HOME=/config", "ORV_TEST_MARK=kept"})
#else
    entries.insert(entry);
  }
  for (const char *entry : {"HOME=/old/home", "home=/lower", "UserProfile=/mixed", "XDG_CONFIG_HOME=/config",
                            "xdg_config_home=/config2", "ORV_TEST_MARK=kept"})
#endif
    EXPECT_EQ(entries.count(entry), 1u) << entry;
}

static void count_tick(void *data) { ++*(int *)data; }

TEST(Run, TicksAboutOnceASecondWhileTheChildRuns) {
  const char *argv[] = {ORV_PROBE_util_child, "sleep", "3500", nullptr};
  int ticks = 0;
  char *output = nullptr;
  double start = orv_seconds();
  EXPECT_EQ(orv_run_ticking(argv, nullptr, nullptr, &output, count_tick, &ticks), 0);
  double elapsed = orv_seconds() - start;
  // One tick per whole second of the child's life, which a slow start lengthens.
  EXPECT_GE(ticks, 3);
  EXPECT_LE(ticks, (int)elapsed) << elapsed << " s";
  free(output);

  // A child that ends at once is not ticked.
  ticks = 0;
  const char *quick[] = {ORV_PROBE_util_child, "args", "hi", nullptr};
  EXPECT_EQ(orv_run_ticking(quick, nullptr, nullptr, &output, count_tick, &ticks), 0);
  EXPECT_STREQ(output, "[hi]\n");
  EXPECT_EQ(ticks, 0);
  free(output);
}

#ifndef _WIN32
TEST(Run, ChildSeesOnlyTheStandardDescriptors) {
  // Descriptors this test program inherited are not ours to judge: mark them
  // close-on-exec, so that anything the child sees was leaked by the library.
  DIR *dir = opendir("/proc/self/fd");
  ASSERT_NE(dir, nullptr);
  std::vector<int> inherited;
  for (struct dirent *entry; (entry = readdir(dir));) {
    int fd = atoi(entry->d_name);
    if (entry->d_name[0] != '.' && fd > 2 && fd != dirfd(dir)) inherited.push_back(fd);
  }
  closedir(dir);
  for (int fd : inherited) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);

  ScratchDir d;
  FILE *open_file = orv_fopen((d / "held").c_str(), "wb");  // held open across the run
  ASSERT_NE(open_file, nullptr);
  // Descriptors that someone else opened without close-on-exec (a duplicate at
  // a high number, a library's pipe) must not reach the child either.
  int loose = dup2(fileno(open_file), 47);
  ASSERT_EQ(loose, 47);
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  std::string out;
  EXPECT_EQ(run({"fds"}, &out), 0);
  EXPECT_EQ(out, "0\n1\n2\n");
  const char *argv[] = {ORV_PROBE_util_child, "fds", nullptr};
  int ticks = 0;
  char *output = nullptr;
  EXPECT_EQ(orv_run_ticking(argv, d.path.c_str(), d.path.c_str(), &output, count_tick, &ticks), 0);
  EXPECT_STREQ(output, "0\n1\n2\n");
  free(output);
  close(pipe_ends[0]);
  close(pipe_ends[1]);
  close(loose);
  fclose(open_file);
}

#endif

TEST(Clock, SecondsAdvanceAndProcessorsAreCounted) {
  double a = orv_seconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GT(orv_seconds(), a);
  EXPECT_GE(orv_cpu_count(), 1u);
}
