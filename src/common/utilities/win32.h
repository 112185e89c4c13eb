// Shared by the *_win32.cpp sources of the utility library only.
#pragma once

#include <cstddef>
#include <cstdint>

// UTF-8 to the system's UTF-16 (null when not valid UTF-8) and back; the
// library's own strict conversions, typed for the wide-character interfaces.
wchar_t *wide_text(const char *s);
char *utf8_text(const wchar_t *s);
// A path for the file-system calls: absolute, in the extended-length form that
// no length limit binds (see extended_path); null for what that form refuses.
wchar_t *system_path(const char *path);
// The sorted names in a folder open as `folder` (a HANDLE), read through it: 0 or 1.
int list_open_folder(void *folder, char ***names, size_t *count);
// Marks the entry open as `handle` for deletion when it closes; false when refused.
bool delete_on_close(void *handle);

// The command line that hands argv unchanged to a child that splits it by the
// platform's standard rules: every argument quoted, a run of backslashes
// doubled before a quote and at the end. New UTF-8 text; empty for no arguments.
char *command_line(const char *const *argv);

// The environment block of a child given a home folder: the caller's entries
// without HOME, USERPROFILE and XDG_CONFIG_HOME (any letter case), then
// HOME=home and USERPROFILE=home, then the closing empty entry. Null when the
// caller's block cannot be had or home is not valid UTF-8.
wchar_t *child_environment(const char *home);
