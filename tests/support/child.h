// Test helpers: run a program as a child process with captured output, and
// scratch folders that clean up after themselves.
#pragma once

#include <string>
#include <vector>

struct ChildResult {
  int status;       // exit status, or 128 + signal number
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
};

struct ChildOptions {
  std::vector<std::string> env;    // extra "NAME=value" entries (override the inherited ones)
  std::vector<std::string> unset;  // names removed from the inherited environment
  std::string cwd;                 // working folder; empty for the current one
  bool close_stdout = false;       // start the child with descriptor 1 closed
  bool close_stderr = false;       // start the child with descriptor 2 closed
};

ChildResult run_child(const std::vector<std::string> &argv, const ChildOptions &options = {});

// A fresh folder below $TMPDIR (or /tmp), removed with everything in it at the
// end of the scope; links inside are removed, never followed.
struct ScratchDir {
  std::string path;
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// Whole-file helpers for test setup and checks.
bool write_bytes(const std::string &path, const std::string &data);
std::string read_bytes(const std::string &path);
