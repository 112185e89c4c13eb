// Shared by the *_posix.cpp sources of the utility library only.
#pragma once

// The system's spelling of a library path: null when it is not valid UTF-8,
// otherwise a new string with every backslash turned into "/".
char *native_path(const char *path);
