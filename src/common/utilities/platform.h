// The operating-system seam of the utility library: every system call is made
// behind one of these functions (the *_posix.cpp and *_win32.cpp twins), so
// that another platform, or a test build that fails calls on demand, replaces
// only them.
// Path arguments are UTF-8 as the library's callers give them; each function
// refuses a path that is not valid UTF-8 before it reaches the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "common.h"

// Outcome of a seam call that can tell "already there" and "not found" apart.
enum { SYS_OK = 0, SYS_EXISTS = 1, SYS_NOT_FOUND = 2, SYS_FAILED = 3 };

// Attribute word of a path itself (a link is not followed for the link bit).
constexpr uint32_t SYS_ATTR_FOLDER = 0x10;
constexpr uint32_t SYS_ATTR_LINK = 0x400;
constexpr uint32_t SYS_ATTR_INVALID = 0xFFFFFFFF;

// Files and folders.
FILE *sys_fopen(const char *path, const char *mode);
uint32_t sys_attributes(const char *path);
int sys_mkdir(const char *path);          // SYS_OK, SYS_EXISTS or another code
int sys_mkdir_private(const char *path);  // owner-only folder; same codes
// Removes a file, a link (as itself) or a folder with everything in it; 0 when
// all is gone. `before_open`, when given, runs with each folder's path just
// before that folder is opened to be listed (a seam for tests).
typedef void (*SysTreeHook)(void *data, const char *path);
int sys_remove_tree(const char *path, SysTreeHook before_open, void *data);
int sys_replace(const char *src, const char *dst);
int sys_make_executable(const char *path);
OrvU64 sys_file_size(const char *path);
OrvU64 sys_free_space(const char *path);

// New output files, written straight through without a stream's buffer:
// created only where nothing stands at the path (a link included), so that
// nothing is ever overwritten. -1 when the file cannot be created.
intptr_t sys_create_new(const char *path);
int sys_write_all(intptr_t file, const void *data, size_t size);  // 0 when every byte was written
int sys_close_file(intptr_t file);                                // 0 when closed cleanly

// Durable output. sys_file_written: the file's last byte is written (it is
// still open); where files are flushed one by one (Windows) this waits until
// its data and size are on stable storage, elsewhere it only starts their
// writeback. sys_flush_volume then waits until everything written on the
// volume of the held folder is on stable storage; errors of a writeback that
// failed meanwhile count. Both give 0 or 1.
int sys_file_written(intptr_t file, OrvU64 size);
// The first `written` bytes of a file still being written are final: where
// writeback can be started by hand (not Windows, which flushes at the end),
// it starts for each whole stretch as it is completed.
void sys_file_progress(intptr_t file, OrvU64 written);
int sys_flush_volume(intptr_t hold);
// Renames a folder that never replaces anything; with `durable`, returns
// only once the rename is on stable storage. 0 or 1.
int sys_publish_folder(const char *src, const char *dst, bool durable);

// Holds on folders, which last until released or until the process ends,
// however it ends. sys_hold_folder takes a run's own hold on its staging
// folder; sys_take_folder the exclusive one that a sweep needs, which fails
// while anyone holds the folder. Both give SYS_OK and *hold, SYS_EXISTS when
// another holder has it, SYS_NOT_FOUND, or SYS_FAILED; never through a link.
int sys_hold_folder(const char *path, intptr_t *hold);
int sys_take_folder(const char *path, intptr_t *hold);
void sys_release_folder(intptr_t hold);
// The sorted names in a taken folder (which may not be opened again meanwhile): 0 or 1.
int sys_list_taken(const char *path, intptr_t hold, char ***names, size_t *count);
// Removes a taken folder with everything in it and releases it: 0 when all is gone.
int sys_remove_taken(const char *path, intptr_t hold);
// The system's reason for the last failed call on this thread, as a new text
// ("Permission denied"); called right after the failure.
char *sys_error_text(void);

// Open streams read by position, without using the stream's own position
// (which may move), so that threads may read one stream at once.
int sys_read_at(FILE *file, OrvU64 offset, void *buffer, size_t size);  // 0 when all bytes came
int sys_stream_size(FILE *file, OrvU64 *size);                          // 0 or 1
// Bytes at `offset` of `from` appended to the new file `to` by the system
// itself: how many, from 0 (where it cannot) to `size`.
OrvU64 sys_copy_range(FILE *from, OrvU64 offset, intptr_t to, OrvU64 size);
void sys_read_sequential(FILE *file);  // a hint; may do nothing

// Folder enumeration: sys_next_name gives 1 and a name valid until the next
// call, 0 at the end, -1 on an error (a name that is not valid UTF-8 included).
struct SysDir;
SysDir *sys_open_dir(const char *path);
int sys_next_name(SysDir *dir, const char **name);
void sys_close_dir(SysDir *dir);

// Path resolution. sys_full_path makes a path absolute textually (null on
// failure); sys_final_path resolves an existing one with every link followed,
// giving SYS_OK and *out, SYS_NOT_FOUND when a component is missing, or SYS_FAILED.
char *sys_full_path(const char *path);
int sys_final_path(const char *full, char **out);
bool sys_names_ignore_case(void);

// Program locations.
char *sys_getenv(const char *name);  // new UTF-8 copy of a variable, null when unset
char *sys_executable(void);
char *sys_temp_base(void);  // ends with a separator
char *sys_user_base(int kind);
char sys_search_separator(void);
char *sys_tool_candidate(const char *folder, const char *name);  // runnable candidate or null
unsigned long sys_process_id(void);
unsigned long sys_ticks(void);  // milliseconds, 32 bits

// Child processes. Handles are opaque integers.
struct SysChild {
  intptr_t process;
  intptr_t output;  // read end of the pipe carrying standard output and error
};
double sys_seconds(void);
unsigned sys_cpu_count(void);
void sys_advise_large(void *data, size_t size);  // a hint; may do nothing
// Starts argv (valid UTF-8, checked by the caller) with empty input and both
// output streams on one pipe, in cwd when given. With home given the child's
// environment is the caller's without any entry named HOME, USERPROFILE or
// XDG_CONFIG_HOME (in any letter case), then HOME=home and USERPROFILE=home;
// without it the caller's environment passes unchanged. 0 when started, 1
// when the pipe or the child's streams could not be prepared, 127 when the
// program could not be started.
int sys_spawn(const char *const *argv, const char *cwd, const char *home, SysChild *child);
int sys_wait_readable(intptr_t output, int milliseconds);   // 1 data or end, 0 time-out, -1 error
long sys_read(intptr_t output, void *buffer, size_t size);  // bytes, 0 at the end, -1 on error
void sys_close(intptr_t output);
int sys_wait_child(intptr_t process);  // exit status, 128 + N for signal N, 1 when unknown
