// Helpers shared by the sources of the utility library; not part of its public interface.
#pragma once

#include <cstddef>

// Separator test: the only notion of separator in the library.
inline bool separator(char c) { return c == '/' || c == '\\'; }

// The mode of a stream over a file just created: `mode` without its "x",
// which only the creation itself understands.
inline void stream_mode_of(const char *mode, char out[8]) {
  size_t n = 0;
  for (const char *p = mode; *p && n + 1 < 8; p++)
    if (*p != 'x') out[n++] = *p;
  out[n] = '\0';
}

// Strict UTF-8 to UTF-16 (null on invalid UTF-8) and UTF-16 to UTF-8 (unpaired
// surrogates become U+FFFD). Results are new heap blocks.
char16_t *wide(const char *s);
char *utf8(const char16_t *s);
