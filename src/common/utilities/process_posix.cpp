// System side of child processes (Linux): posix_spawnp with the output pipe,
// poll, read, waitpid, the monotonic clock and the processor count.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform.h"
#include "posix.h"

extern char **environ;

double sys_seconds(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

unsigned sys_cpu_count(void) {
  long count = sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? (unsigned)count : 1;
}

// Where transparent huge pages are given on request, a block of many
// megabytes then costs a few faults instead of one per 4 KiB page, which
// under some hypervisors costs more than filling the page.
void sys_advise_large(void *data, size_t size) {
#ifdef MADV_HUGEPAGE
  long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return;
  uintptr_t mask = (uintptr_t)page - 1;
  uintptr_t start = ((uintptr_t)data + mask) & ~mask;
  uintptr_t end = ((uintptr_t)data + size) & ~mask;
  if (end > start) (void)madvise((void *)start, end - start, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

static bool starts_ignoring_case(const char *entry, const char *prefix) {
  for (; *prefix; entry++, prefix++) {
    char c = *entry;
    if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
    if (c != *prefix) return false;
  }
  return true;
}

// The caller's environment without any home variable, then HOME and
// USERPROFILE set to home; XDG_CONFIG_HOME is left out so that the child
// looks for its configuration below home.
static char **child_environment(const char *home) {
  size_t n = 0;
  while (environ[n]) n++;
  char **block = (char **)orv_alloc((n + 3) * sizeof *block);
  size_t used = 0;
  for (size_t i = 0; i < n; i++) {
    const char *entry = environ[i];
    if (starts_ignoring_case(entry, "HOME=") || starts_ignoring_case(entry, "USERPROFILE=") ||
        starts_ignoring_case(entry, "XDG_CONFIG_HOME="))
      continue;
    block[used++] = orv_strdup(entry);
  }
  block[used++] = orv_format("HOME=%s", home);
  block[used++] = orv_format("USERPROFILE=%s", home);
  block[used] = nullptr;
  return block;
}

static void free_environment(char **block) {
  if (!block) return;
  for (char **entry = block; *entry; entry++) free(*entry);
  free(block);
}

int sys_spawn(const char *const *argv, const char *cwd, const char *home, SysChild *child) {
  int ends[2];
  // Both ends close on exec; the child gets the write end only through the dup2 below.
  if (pipe2(ends, O_CLOEXEC) != 0) return 1;
  char *folder = cwd ? native_path(cwd) : nullptr;
  if (cwd && !folder) {
    close(ends[0]);
    close(ends[1]);
    return 127;
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  int failed = posix_spawn_file_actions_init(&actions);
  if (failed) {
    free(folder);
    close(ends[0]);
    close(ends[1]);
    return 1;
  }
  failed = posix_spawnattr_init(&attributes);
  if (failed) {
    posix_spawn_file_actions_destroy(&actions);
    free(folder);
    close(ends[0]);
    close(ends[1]);
    return 1;
  }
  // Output first: should the pipe have taken descriptor 0, the input opened
  // afterwards must not close it before it is copied.
  failed |= posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  failed |= posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
  failed |= posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Exactly those three: whatever else the caller holds without close-on-exec
  // (its own duplicates, a library's pipes) stays out of the child.
  failed |= posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (folder) failed |= posix_spawn_file_actions_addchdir_np(&actions, folder);
  // The child starts with no blocked signals and the default action for a broken pipe.
  sigset_t none, pipe_signal;
  sigemptyset(&none);
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  failed |= posix_spawnattr_setsigmask(&attributes, &none);
  failed |= posix_spawnattr_setsigdefault(&attributes, &pipe_signal);
  failed |= posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int result = failed ? 1 : 0;
  char **env = home ? child_environment(home) : nullptr;
  // An exec failure in the child comes back here as an error too.
  if (!failed &&
      posix_spawnp(&pid, argv[0], &actions, &attributes, (char *const *)argv, env ? env : environ) != 0)
    result = 127;
  free_environment(env);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  free(folder);
  // Only the child may hold the write end now, so that the pipe ends when it does.
  close(ends[1]);
  if (result != 0) {
    close(ends[0]);
    return result;
  }
  child->process = pid;
  child->output = ends[0];
  return 0;
}

int sys_wait_readable(intptr_t output, int milliseconds) {
  struct pollfd entry = {(int)output, POLLIN, 0};
  int ready = poll(&entry, 1, milliseconds);
  if (ready < 0) return errno == EINTR ? 0 : -1;
  return ready > 0 ? 1 : 0;
}

long sys_read(intptr_t output, void *buffer, size_t size) {
  for (;;) {
    ssize_t got = read((int)output, buffer, size);
    if (got >= 0) return (long)got;
    if (errno != EINTR) return -1;
  }
}

void sys_close(intptr_t output) { close((int)output); }

int sys_wait_child(intptr_t process) {
  int status = 0;
  for (;;) {
    if (waitpid((pid_t)process, &status, 0) >= 0) break;
    if (errno != EINTR) return 1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}
