// Shared by the *_posix.cpp sources of the utility library only.
#pragma once

// The system's spelling of a library path: null when it is not valid UTF-8,
// otherwise a new string with every backslash turned into "/".
char *native_path(const char *path);

// Renames the folder `from` (native spelling) to `to` only where nothing is
// there: 0 when done. A plain rename would replace an empty folder.
int rename_folder_new(const char *from, const char *to);
// Makes a completed rename of `path` durable by syncing its parent. Best
// effort: the rename has happened and cannot be undone, so a failed sync must
// not be reported as a failed move.
void sync_parent(const char *path);
