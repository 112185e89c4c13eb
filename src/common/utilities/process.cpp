// Child processes: run a program with an empty input, capture the tail of its
// merged output, call a progress callback about once a second, and return its
// exit status. Also the clock and the processor count.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "platform.h"
#include "utilities_internal.h"

static const size_t output_limit = 1048576;  // the tail kept of a child's output
static const size_t read_size = 8192;
static const int poll_milliseconds = 50;

double orv_seconds(void) { return sys_seconds(); }

unsigned orv_cpu_count(void) {
  unsigned count = sys_cpu_count();
  return count ? count : 1;
}

void orv_advise_large(void *data, size_t size) {
  if (data && size) sys_advise_large(data, size);
}

static bool valid_text(const char *s) {
  char16_t *converted = wide(s);
  free(converted);
  return converted != nullptr;
}

// Appends one read to the captured text, keeping only its last output_limit bytes.
static void append_output(char **text, size_t *length, const char *bytes, size_t n) {
  if (n > output_limit) {
    bytes += n - output_limit;
    n = output_limit;
  }
  if (*length + n > output_limit) {
    size_t drop = *length + n - output_limit;
    memmove(*text, *text + drop, *length - drop);
    *length -= drop;
  }
  *text = (char *)orv_realloc(*text, *length + n + 1);
  memcpy(*text + *length, bytes, n);
  *length += n;
  (*text)[*length] = '\0';
}

// A tick is due one second after the previous one, or after the call began.
static bool tick_due(double *last) {
  double now = orv_seconds();
  if (now - *last < 1.0) return false;
  *last = now;
  return true;
}

static bool startable(const char *const *argv, const char *cwd) {
  if (!argv || !argv[0]) return false;
  for (const char *const *arg = argv; *arg; arg++)
    if (!valid_text(*arg)) return false;
  return !cwd || valid_text(cwd);
}

int orv_run(const char *const *argv, const char *cwd, const char *home, char **output) {
  return orv_run_ticking(argv, cwd, home, output, nullptr, nullptr);
}

int orv_run_ticking(const char *const *argv, const char *cwd, const char *home, char **output, OrvTick tick,
                    void *data) {
  double last_tick = orv_seconds();
  if (!output) {
    // Shown only once the child has ended, in one piece.
    char *captured = nullptr;
    int status = orv_run_ticking(argv, cwd, home, &captured, tick, data);
    fputs(captured, stdout);
    free(captured);
    return status;
  }
  *output = orv_strdup("");
  size_t length = 0;
  if (!startable(argv, cwd) || (home && !valid_text(home))) return 127;
  SysChild child;
  int started = sys_spawn(argv, cwd, home, &child);
  if (started != 0) return started;

  char *buffer = (char *)orv_alloc(read_size);
  for (;;) {
    if (tick) {
      if (tick_due(&last_tick)) tick(data);
      int ready = sys_wait_readable(child.output, poll_milliseconds);
      if (ready < 0) break;
      if (ready == 0) continue;
    }
    long got = sys_read(child.output, buffer, read_size);
    if (got <= 0) break;
    append_output(output, &length, buffer, (size_t)got);
  }
  free(buffer);
  sys_close(child.output);
  return sys_wait_child(child.process);
}
