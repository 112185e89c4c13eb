// Allocation that never fails towards its caller, and the string and message
// helpers built on it.
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "common.h"

// Every diagnostic of the program begins with its name, these two included.
static const char out_of_memory[] = "orvalis-3ds: out of memory\n";

[[noreturn]] static void exhausted(void) {
  // One unformatted write: formatting could itself need memory.
  fwrite(out_of_memory, 1, sizeof out_of_memory - 1, stderr);
  exit(1);
}

void *orv_alloc(size_t size) {
  void *block = malloc(size ? size : 1);
  if (!block) exhausted();
  return block;
}

void *orv_realloc(void *ptr, size_t size) {
  // A zero size never releases the block: it becomes a one-byte block.
  void *block = realloc(ptr, size ? size : 1);
  if (!block) exhausted();
  return block;
}

char *orv_strdup(const char *s) {
  size_t n = strlen(s);
  char *copy = (char *)orv_alloc(n + 1);
  memcpy(copy, s, n + 1);
  return copy;
}

char *orv_format(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list again;
  va_copy(again, args);
  int needed = vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  if (needed < 0) {
    va_end(again);
    char *empty = (char *)orv_alloc(1);
    empty[0] = '\0';
    return empty;
  }
  char *text = (char *)orv_alloc((size_t)needed + 1);
  vsnprintf(text, (size_t)needed + 1, fmt, again);
  va_end(again);
  return text;
}

int orv_error(const char *fmt, ...) {
  fputs("orvalis-3ds: ", stderr);
  va_list args;
  va_start(args, fmt);
  vfprintf(stderr, fmt, args);
  va_end(args);
  fputc('\n', stderr);
  return 1;
}

void orv_free_strings(char **strings, size_t count) {
  for (size_t i = 0; i < count; i++) free(strings[i]);
  free(strings);
}
