/*
 * Runs programs through posix_spawn and supplies the POSIX side of the test helpers: scratch
 * folders, links, environment, working folder and clock. run_child ties the child's output streams
 * to two pipes, reads both until they end and only then collects the exit status. start_child
 * gives back the process id as a handle, which kill_child may signal and wait_child must reap
 * afterwards. Both waiting paths report a signal death as 128 plus the signal number, and -1
 * stands for a child that never started.
 */
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "child.h"

extern char **environ;

// Names are compared whole, up to the first '=', so unsetting PATH leaves PATH_X alone. An
// inherited entry that options.env replaces is dropped here, because two entries of one name would
// leave the choice to the child.
static std::vector<std::string> child_environment(const ChildOptions &options) {
  std::vector<std::string> result;
  for (char **entry = environ; *entry; entry++) {
    std::string text = *entry;
    std::string name = text.substr(0, text.find('='));
    bool drop = false;
    for (const std::string &gone : options.unset) drop |= name == gone;
    for (const std::string &added : options.env) drop |= name == added.substr(0, added.find('='));
    if (!drop) result.push_back(text);
  }
  for (const std::string &added : options.env) result.push_back(added);
  return result;
}

ChildResult run_child(const std::vector<std::string> &argv, const ChildOptions &options) {
  ChildResult result{-1, "", ""};
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies that dup2 makes as
  // descriptors 1 and 2 do not carry the flag and survive.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.close_stdout)
    posix_spawn_file_actions_addclose(&actions, 1);
  else
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  if (options.close_stderr)
    posix_spawn_file_actions_addclose(&actions, 2);
  else
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  std::vector<char *> args;
  // The pointers borrow from argv, which must stay unchanged until the spawn returns. args[0] is
  // used as a path as it stands, since posix_spawn does not search PATH.
  for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text = child_environment(options);
  std::vector<char *> env;
  for (std::string &entry : env_text) env.push_back(entry.data());
  env.push_back(nullptr);

  pid_t pid = -1;
  int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends before reading: while one is open, the pipes never report
  // end of file and the loop below would not finish.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (spawned != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return result;
  }

  // Both pipes are polled together because a child that fills one pipe blocks until it is read,
  // which would hang a parent still waiting on the other.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string *sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buffer[65536];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; i++) {
      // A finished stream has descriptor -1, which poll ignores. POLLHUP counts as readable, as a
      // closed pipe can report it without POLLIN, and read must still return 0 to end the stream.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, (size_t)n);
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        open_count--;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status))
    result.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.status = 128 + WTERMSIG(status);
  return result;
}

// Standard input, the environment and the working folder are inherited here, unlike in run_child
// with its options.
RunningChild start_child(const std::vector<std::string> &argv) {
  std::vector<char *> args;
  for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  bool started = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  return RunningChild{started ? (intptr_t)pid : -1};
}

void kill_child(RunningChild child) {
  if (child.handle != -1) kill((pid_t)child.handle, SIGKILL);
}

int wait_child(RunningChild child) {
  int status = 0;
  if (child.handle == -1 || waitpid((pid_t)child.handle, &status, 0) != (pid_t)child.handle) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

static int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
  // Make folders writable first so that read-only test folders go too.
  chmod(path, 0700);
  return remove(path);
}

// Returns 0 whatever chmod does, so one failure does not stop the walk. The check on info also
// catches folders reported with another type, such as FTW_DNR for unreadable ones.
static int open_up(const char *path, const struct stat *info, int type, struct FTW *) {
  if (type == FTW_D || type == FTW_DP || (info && S_ISDIR(info->st_mode))) chmod(path, 0700);
  return 0;
}

ScratchDir::ScratchDir() {
  // An empty TMPDIR counts as unset. mkdtemp rewrites the X's in place, hence the writable,
  // terminated copy; when it fails, path stays empty and the destructor does nothing.
  const char *base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/orv-test-XXXXXX";
  std::vector<char> text(pattern.begin(), pattern.end());
  text.push_back('\0');
  if (mkdtemp(text.data())) path = text.data();
}

ScratchDir::~ScratchDir() {
  if (path.empty()) return;
  // The first walk meets folders before their contents and opens them up; the second uses
  // FTW_DEPTH, because a folder can be removed only once it is empty.
  nftw(path.c_str(), open_up, 16, FTW_PHYS);
  nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

bool make_link(const std::string &target, const std::string &path) {
  return symlink(target.c_str(), path.c_str()) == 0;
}

std::string real_path(const std::string &path) {
  // realpath allocates the result itself when given null, so it is freed here; free accepts the
  // null of a failed call.
  char *resolved = realpath(path.c_str(), nullptr);
  std::string result = resolved ? resolved : "";
  free(resolved);
  return result;
}

bool under_wine() { return false; }

bool get_env(const std::string &name, std::string *value) {
  const char *text = getenv(name.c_str());
  if (text) *value = text;
  return text != nullptr;
}

void set_env(const std::string &name, const char *value) {
  if (value)
    setenv(name.c_str(), value, 1);
  else
    unsetenv(name.c_str());
}

std::string current_dir() {
  char *here = getcwd(nullptr, 0);
  std::string result = here ? here : "/";
  free(here);
  return result;
}

bool change_dir(const std::string &path) { return chdir(path.c_str()) == 0; }

unsigned long host_process_id() { return (unsigned long)getpid(); }

uint32_t host_ticks() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The cast keeps the low 32 bits, so the count wraps to 0 after about 49.7 days of the monotonic
  // clock.
  return (uint32_t)((uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u);
}
