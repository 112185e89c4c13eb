// Runs one library operation until the heap is exhausted; the library must print
// its out-of-memory line and exit with status 1. Reaching the end is a failure.
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common.h"

int main(int argc, char **argv) {
  if (argc < 2) return 100;
  const char *how = argv[1];
#if !defined(__SANITIZE_ADDRESS__) && !defined(_WIN32)
  // A lowered address-space limit makes exhaustion real (sanitizer builds reserve
  // huge shadow mappings and cannot run under it; there the allocator itself
  // refuses). Windows has no such limit: only the impossible sizes run there.
  struct rlimit limit = {256u << 20, 256u << 20};
  setrlimit(RLIMIT_AS, &limit);
#endif
  if (strcmp(how, "alloc") == 0) {
    // Keep allocating: exhaustion must end the process inside the library.
    for (int i = 0; i < 1 << 20; i++) {
      void *block = orv_alloc(16u << 20);
      memset(block, 1, 4096);
    }
  } else if (strcmp(how, "huge") == 0) {
    orv_alloc(SIZE_MAX - 4096);
  } else if (strcmp(how, "realloc") == 0) {
    void *block = orv_alloc(16);
    orv_realloc(block, SIZE_MAX - 4096);
  } else if (strcmp(how, "strdup") == 0) {
    // A long string whose copy cannot fit once the limit is near.
    size_t n = 200u << 20;
    char *text = (char *)malloc(n + 1);
    if (!text) return 101;
    memset(text, 'a', n);
    text[n] = '\0';
    for (int i = 0; i < 64; i++) orv_strdup(text);
  } else {
    return 100;
  }
  fputs("still running\n", stdout);
  return 0;
}
