// The progress line: drawn on a terminal once a run has taken more than a
// second, never on a pipe or a file, never with --quiet. Each run below is
// held up for more than a second after its clock started and before its
// reading ended, whatever the machine's speed or load.
#ifndef _WIN32
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child.h"

namespace {

enum class Stderr { terminal, pipe, file };

struct Held {
  int status = -1;
  std::string out;
  std::string err;
  bool conclusive = false;  // the child was held while it still had reading to do
};

// Appends what can be read from `fd` now; false at its end (or, for a
// terminal whose other side is closed, its error).
bool drain(int fd, std::string *into) {
  char buffer[65536];
  ssize_t n = read(fd, buffer, sizeof buffer);
  if (n > 0) into->append(buffer, (size_t)n);
  return n > 0 || (n < 0 && errno == EINTR);
}

// Bytes the process has read so far; -1 when unknown.
long long bytes_read(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  long long value;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return -1;
}

bool has_open(pid_t pid, const std::string &path) {
  for (int fd = 3; fd < 64; fd++) {
    char target[4096];
    std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), target, sizeof target);
    if (n > 0 && std::string(target, (size_t)n) == path) return true;
  }
  return false;
}

const char FILLER = '#';

// Runs argv with standard error on `kind` and standard output on a pipe.
// With `input` empty the pipe starts full, so the child blocks on its first
// line until 1.2 s have passed; otherwise the child is stopped for 1.2 s as
// soon as it has `input` open, and the hold counts when fewer than `reads`
// bytes had been read by then.
Held run_held(const std::vector<std::string> &argv, Stderr kind, const std::string &err_file,
              const std::string &input = "", long long reads = 0) {
  Held run;
  int out[2];
  if (pipe(out) != 0) return run;
  size_t filled = 0;
  if (input.empty()) {
    fcntl(out[1], F_SETFL, O_NONBLOCK);
    std::string block(4096, FILLER);
    while (write(out[1], block.data(), block.size()) > 0) filled += block.size();
    fcntl(out[1], F_SETFL, 0);
  }
  int err_read = -1, err_write = -1;
  if (kind == Stderr::terminal) {
    err_read = posix_openpt(O_RDWR | O_NOCTTY);
    if (err_read < 0 || grantpt(err_read) != 0 || unlockpt(err_read) != 0) return run;
    err_write = open(ptsname(err_read), O_RDWR | O_NOCTTY);
  } else if (kind == Stderr::pipe) {
    int p[2];
    if (pipe(p) != 0) return run;
    err_read = p[0];
    err_write = p[1];
  } else {
    err_write = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  if (err_write < 0) return run;
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err_write, 2);
    execv(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  close(err_write);
  auto hold = std::chrono::milliseconds(1200);
  if (input.empty()) {
    std::this_thread::sleep_for(hold);
    run.conclusive = true;
  }
  bool held = input.empty(), out_open = true, err_open = err_read >= 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while ((out_open || err_open) && std::chrono::steady_clock::now() < deadline) {
    if (!held && has_open(pid, input)) {
      held = true;
      kill(pid, SIGSTOP);
      long long before = bytes_read(pid);
      run.conclusive = before >= 0 && before < reads;
      std::this_thread::sleep_for(hold);
      kill(pid, SIGCONT);
    }
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err_read, POLLIN, 0}};
    // Stopping and continuing the child interrupts the wait with SIGCHLD.
    if (poll(fds, err_open ? 2 : 1, held ? 100 : 1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (out_open && fds[0].revents) out_open = drain(out[0], &run.out);
    if (err_open && fds[1].revents) err_open = drain(err_read, &run.err);
  }
  close(out[0]);
  if (err_read >= 0) close(err_read);
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (kind == Stderr::file) run.err = read_bytes(err_file);
  EXPECT_EQ(run.out.substr(0, filled), std::string(filled, FILLER));
  run.out.erase(0, filled);
  return run;
}

struct Large {
  ScratchDir dir;
  std::string input = dir / "large.cia";
  Large() { EXPECT_EQ(run_child({ORV_MAKE_SAMPLE, "large", input, "32"}).status, 0); }
};

}  // namespace

TEST(Progress, DrawnOnATerminalAndErasedBeforeTheLastLine) {
  Large large;
  auto started = std::chrono::steady_clock::now();
  std::string output = large.dir / "out";
  Held run = run_held({ORV_TOOL_PATH, "-x", "--output", output, large.input}, Stderr::terminal, "");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Extracting " + large.input + "\nExtracted " + output + "\n");
  // Each drawing starts at the line's beginning; the last one blanks the line.
  size_t drawings = 0;
  for (size_t at = run.err.find('\r'); at != std::string::npos; at = run.err.find('\r', at + 1)) drawings++;
  ASSERT_GE(drawings, 3u) << run.err;  // at least one drawing and the erasure's two
  // The share of all the work, of the package's size as a user measures it.
  char size[32];
  snprintf(size, sizeof size, "%% of %.1f MiB, ", (double)read_bytes(large.input).size() / 1048576.0);
  EXPECT_NE(run.err.find(size), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(" MiB/s"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find('\n'), std::string::npos) << run.err;
  size_t last = run.err.rfind('\r', run.err.size() - 2);
  EXPECT_EQ(run.err.back(), '\r');
  EXPECT_EQ(run.err.substr(last + 1, run.err.size() - last - 2).find_first_not_of(' '), std::string::npos)
      << run.err;
  // At most ten drawings a second, after the first second.
  EXPECT_LE(drawings - 2, (size_t)(seconds * 10) + 1);
}

TEST(Progress, NeverOnAPipeOrAFile) {
  Large large;
  for (Stderr kind : {Stderr::pipe, Stderr::file}) {
    std::string output = large.dir / (kind == Stderr::pipe ? "pipe" : "file");
    Held run = run_held({ORV_TOOL_PATH, "-x", "--output", output, large.input}, kind, large.dir / "err.txt");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "Extracting " + large.input + "\nExtracted " + output + "\n");
  }
}

// --quiet prints nothing to hold the child on: it is stopped once it has the
// input open, and tried again when the stop came after its last read.
TEST(Progress, NeverWithQuietOnATerminal) {
  Large large;
  long long size = (long long)read_bytes(large.input).size();
  Held run;
  for (int attempt = 0; attempt < 5 && !run.conclusive; attempt++) {
    // The inspection reads the input twice: whole, then its content.
    run = run_held({ORV_TOOL_PATH, "--info", "--quiet", "--repo", large.dir / "data", large.input},
                   Stderr::terminal, "", large.input, 2 * size - 1048576);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("\nresult: ok\n"), std::string::npos);
  }
  if (!run.conclusive) GTEST_SKIP() << "the child always finished reading before it could be stopped";
}
#endif
