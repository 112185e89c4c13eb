// Shared utility library: memory, strings, diagnostics, paths, file system,
// program and data locations, child processes and the console hook.
//
// Conventions: every string returned is a new heap block owned by the caller
// (release with free); allocations never fail towards the caller (heap
// exhaustion prints "orvalis-3ds: out of memory" and exits with status 1).
// Operations that act return 0 for success and 1 for failure; tests return
// 1 or 0; string producers return null on failure; sizes return 0 when unknown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

typedef uint64_t OrvU64;

#if defined(__GNUC__)
#define ORV_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define ORV_PRINTF(f, a)
#endif

// Memory, strings and diagnostics.
void *orv_alloc(size_t size);
void *orv_realloc(void *ptr, size_t size);
char *orv_strdup(const char *s);
char *orv_format(const char *fmt, ...) ORV_PRINTF(1, 2);
int orv_error(const char *fmt, ...) ORV_PRINTF(1, 2);
void orv_free_strings(char **strings, size_t count);

// Paths. Both "/" and "\\" separate; the library inserts "/".
char *orv_path_join(const char *a, const char *b);
char *orv_dirname(const char *path);
char *orv_absolute(const char *path);
int orv_path_within(const char *path, const char *parent);
// 1 where the host file system takes names that differ only in letter case as one.
int orv_names_ignore_case(void);
// 1 when a file name is one that Windows takes for a device (CON, NUL, COM1...).
int orv_device_name(const char *name);

// File system.
FILE *orv_fopen(const char *path, const char *mode);
int orv_is_file(const char *path);
int orv_is_dir(const char *path);
int orv_is_link(const char *path);
int orv_path_exists(const char *path);
int orv_mkdirs(const char *path);
// Makes one new folder (and its missing parents): 1 when anything already
// stands at the path, a link or a file included, or it cannot be made.
int orv_mkdir_new(const char *path);
int orv_list_dir(const char *path, char ***names, size_t *count);
int orv_remove_tree(const char *path);
char *orv_read_file(const char *path, size_t *size);
int orv_write_file(const char *path, const void *data, size_t size);
int orv_write_changed(const char *path, const void *data, size_t size);
int orv_copy_file(const char *src, const char *dst);
int orv_copy_tree(const char *src, const char *dst);
int orv_replace(const char *src, const char *dst);
int orv_make_executable(const char *path);
OrvU64 orv_file_size(const char *path);
OrvU64 orv_free_space(const char *path);
// A new output file written by whole pieces: one system call to create it,
// one per write and one to close it, no stream buffer and no status query.
// orv_create_new fails (ORV_NO_FILE) when anything, a link included, stands
// at the path; orv_write_all gives 0 when every byte was written, and
// orv_close_file 0 when the file closed cleanly.
typedef intptr_t OrvFile;
#define ORV_NO_FILE ((OrvFile)-1)
OrvFile orv_create_new(const char *path);
int orv_write_all(OrvFile file, const void *data, size_t size);
int orv_close_file(OrvFile file);
// Reads of an open stream by position: exactly `size` bytes at `offset` or
// failure; the stream's position is not used (it may move), so several
// threads may read it.
// A read of no bytes still fails on a stream that cannot be read by position.
int orv_read_at(FILE *file, OrvU64 offset, void *buffer, size_t size);
int orv_stream_size(FILE *file, OrvU64 *size);
// Appends `size` bytes at `offset` of an open stream to a new output file
// inside the system, without passing them through the caller's memory, where
// the system can; gives how many it appended, which may be fewer or none
// (the caller then moves the rest by reading and writing, which also meets
// any error). Several threads may copy from one stream at once.
OrvU64 orv_copy_range(FILE *from, OrvU64 offset, OrvFile to, OrvU64 size);
// Tells the system that the stream will be read mostly from start to end.
void orv_read_sequential(FILE *file);

// Hand-over between threads: one lock and one condition. Waits may end
// without a wake, so a waiter tests its condition again. Null when the gate
// cannot be made; the caller then does its work on one thread.
struct OrvGate;
OrvGate *orv_gate_new(void);
void orv_gate_free(OrvGate *gate);
void orv_gate_enter(OrvGate *gate);
void orv_gate_leave(OrvGate *gate);
void orv_gate_wait(OrvGate *gate);  // entered: leaves, sleeps until woken, enters again
void orv_gate_wake(OrvGate *gate);  // wakes every waiter

// Program and data locations.
enum { ORV_USER_DATA = 0, ORV_USER_CONFIG = 1, ORV_USER_STATE = 2, ORV_USER_CACHE = 3 };

struct OrvGameFile {
  const char *name;
  int kind;
};
extern const OrvGameFile orv_game_files[4];

char *orv_executable(const char *argv0);
char *orv_find_tool(const char *name);
char *orv_user_data_dir(void);
char *orv_user_dir(int kind);
char *orv_user_path(const char *path, int kind);
int orv_left_behind(const char *old, const char *now);
int orv_launcher_name(const char *name);
char *orv_work_dir(const char *data_dir);
char *orv_data_dir(const char *checkout, const char *build, const char *program_dir);
char *orv_temp_dir(const char *parent);

// Private staging folders that a run holds while it fills them. The hold ends
// with the process however it ends, and a sweep removes only folders that
// nobody holds: those of runs that died, never a live run's.
struct OrvStage {
  char *path;
  intptr_t hold;
};
// Creates `parent` with its missing parents and a new staging folder in it,
// named and protected as orv_temp_dir makes them, and holds it. 0; or 1 with
// *why, a new text naming the folder that could not be made and the system's
// reason ("/srv/out/.orv-1-2-0: Permission denied").
int orv_stage_create(const char *parent, OrvStage *stage, char **why);
// A new output file's `size` bytes are all written and it is still open.
// Where the system flushes file by file (Windows) the file reaches stable
// storage now (0 or 1); elsewhere its writeback may only start, and
// orv_stage_flush waits for it.
int orv_file_written(OrvFile file, OrvU64 size);
// A new output file's first `written` bytes are written, and more follow: a
// large file's writeback may start by stretches, so that the disk works
// while the rest is still being made. Only a hint; nothing to report.
void orv_file_progress(OrvFile file, OrvU64 written);
// Waits until everything written below the stage is on stable storage: 0 or 1.
int orv_stage_flush(const OrvStage *stage);
// Renames the stage to `target` (which must not exist) beside it; with
// `durable` it returns once the rename is on stable storage. 0 or 1.
int orv_stage_publish(const OrvStage *stage, const char *target, int durable);
// Releases the hold and the path; with `remove`, the folder goes first.
void orv_stage_end(OrvStage *stage, int remove);
// Removes every staging folder in `parent` that nobody holds, and tells each
// to `report` (may be null): its name, the bytes its files held, and 1 when
// it is all gone. Anything held, or not a staging folder, stays.
typedef void (*OrvSweepReport)(void *data, const char *name, OrvU64 bytes, int removed);
void orv_stage_sweep(const char *parent, OrvSweepReport report, void *data);

// Child processes.
typedef void (*OrvTick)(void *data);
double orv_seconds(void);
unsigned orv_cpu_count(void);
// A hint that a block of many megabytes, just allocated and not yet touched,
// will be filled whole: large pages where the system gives them on request.
void orv_advise_large(void *data, size_t size);
int orv_run(const char *const *argv, const char *cwd, const char *home, char **output);
int orv_run_ticking(const char *const *argv, const char *cwd, const char *home, char **output, OrvTick tick,
                    void *data);

// Interrupts (Ctrl-C, termination, hang-up where the host has them): from now
// on each calls `handler` with its signal number instead of ending the process.
// The handler runs as a signal handler or on another thread, so it may only
// set a flag. 0 when installed.
typedef void (*OrvInterruptHandler)(int signal);
int orv_catch_interrupts(OrvInterruptHandler handler);
// Ends the process as the interrupt `signal` would have (status 128 + signal),
// once the caller has cleaned up after it.
[[noreturn]] void orv_end_interrupted(int signal);

// Console hook: the first call of a command-line tool's main.
void orv_tool_console(void);
// 1 when the stream is attached to a terminal (a console on Windows).
int orv_is_terminal(FILE *stream);
// Replaces main's arguments by their UTF-8 spelling where the system hands
// them over in another encoding; leaves them as they are elsewhere.
void orv_tool_arguments(int *argc, char ***argv);
