// Helpers shared by the sources of the utility library; not part of its public interface.
#pragma once

#include <cstddef>

// Separator test: the only notion of separator in the library.
inline bool separator(char c) { return c == '/' || c == '\\'; }

// Strict UTF-8 to UTF-16 (null on invalid UTF-8) and UTF-16 to UTF-8 (unpaired
// surrogates become U+FFFD). Results are new heap blocks.
char16_t *wide(const char *s);
char *utf8(const char16_t *s);
