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

// Windows path text, pure and built on every host so that it is tested on each.
// The extended-length spelling ("\\?\C:\..." or "\\?\UNC\server\share\...")
// that Windows hands to the file system as it stands, so that no length limit
// applies: made absolute against `current` (the working folder, or for "C:name"
// that drive's current folder), every separator a backslash, empty and "."
// components dropped and ".." taking one back but never past the root, as the
// system's own clean-up does for a plain path. Since the extended form skips
// that clean-up, what it used to hide is refused (null): a component ending in
// a dot or a blank (trimmed there, so "out." was "out"), a device name (opened
// as the device there), the device namespace ("\\.\"), and a relative path
// without an absolute `current`. A path already in the form is kept as it is.
char *extended_path(const char *path, const char *current);
// The usual spelling of an extended path ("\\?\C:\x" is "C:\x", "\\?\UNC\s\x"
// is "\\s\x"); any other path as it stands.
char *usual_path(const char *path);
