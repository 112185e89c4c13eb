// Test helpers: run a program as a child process with captured output,
// scratch folders that clean up after themselves, and the few file-system
// steps of test setup, the same on every host (paths are UTF-8).
#pragma once

#include <cstdint>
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

// Options under which every per-user folder, and so an installed program's
// default outputs, lies below `home`: a folder of the test's own, never the user's.
ChildOptions own_user_folders(const std::string &home);

// Where text streams end lines with CR LF (Windows), the captured streams are
// given back with LF alone, so that the same expectations hold on every host.
ChildResult run_child(const std::vector<std::string> &argv, const ChildOptions &options = {});

// A child started without waiting for it, its output discarded: the test can
// end it outright, as a power cut or SIGKILL would (kill_child: nothing of it
// runs after), and then must wait for it. `handle` is -1 when it did not start.
struct RunningChild {
  intptr_t handle;
};
RunningChild start_child(const std::vector<std::string> &argv);
void kill_child(RunningChild child);
int wait_child(RunningChild child);  // its status as ChildResult gives it

bool make_dir(const std::string &path);
// A symbolic link at path pointing to target; false where the tests cannot make
// links (Windows), so that the caller can skip what needs one.
bool make_link(const std::string &target, const std::string &path);
bool entry_exists(const std::string &path);  // the path itself; a link is not followed
bool is_folder(const std::string &path);     // a folder, or a link to one
// Sets a file's modification time far into the past, so that a rewrite shows
// without waiting for the clock; and reads it back in seconds (-1 when unknown).
void make_old(const std::string &path);
long long modified(const std::string &path);
bool set_size(const std::string &path, unsigned long long size);  // truncate or extend with zeros
// The canonical spelling of an existing path, links resolved; empty when it cannot be had.
std::string real_path(const std::string &path);
bool under_wine();
// What the program prints for a path: its nearest existing ancestor in canonical
// spelling, then the missing rest as given.
std::string absolute_of(const std::string &path);
bool remove_everything(const std::string &path);  // a whole tree, links not followed
unsigned long host_process_id();
uint32_t host_ticks();  // the system's millisecond tick count, 32 bits
// The environment and the working folder of the test process itself.
bool get_env(const std::string &name, std::string *value);  // false when unset
void set_env(const std::string &name, const char *value);   // null unsets
std::string current_dir();
bool change_dir(const std::string &path);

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
