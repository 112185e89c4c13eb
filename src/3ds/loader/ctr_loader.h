// Title loader: validation and extraction of decrypted applications: CIA
// packages, cartridge images, executable NCCH files and 3DSX executables.
//
// Installed as <orvalis-3ds/ctr_loader.h>; link orvalis-3ds::loader (CMake) or
// `pkg-config --libs orvalis-3ds`.
//
// Conventions of every function here:
// - Paths are UTF-8 text. A relative path is taken from the process's working
//   folder at the time of the call; the loader never changes that folder.
// - Every string the loader hands out is a block of the C heap that the caller
//   releases with free(); nothing is kept between calls.
// - `error` receives the first failure's message, NUL-terminated and cut to
//   `error_size` bytes; it is "" on success. `error` may be null when
//   `error_size` is 0.
// - Running at once: the loader keeps no global mutable state, installs no
//   signal handler, never changes the working folder, the umask or the
//   environment, and writes nothing to standard output or error (but for the
//   out-of-memory line below). Any number of runs may go at once on different
//   threads, each with its own request, facts and error buffer. A run reads and
//   hashes the input on helper threads of its own and joins them before returning;
//   callbacks are called on the calling thread only. Two runs aimed at the same output never both
//   publish: the later one fails with ORV_CTR_EXTRACT_EXISTS or
//   ORV_CTR_EXTRACT_IO. Changing the working folder while a run with relative
//   paths is going is the caller's race.
// - Heap exhaustion: the large buffers of a run (sized by the package) are
//   refused with ORV_CTR_EXTRACT_LIMIT "out of memory"; when a small internal
//   allocation cannot be had, the process writes "orvalis-3ds: out of memory" to
//   standard error and exits with status 1.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

#include "ctr_facts.h"

// The result of a run. The message in `error` tells which check failed.
enum OrvCtrExtractResult {
  // Every check passed; for an extraction the output is published.
  ORV_CTR_EXTRACT_OK = 0,
  // The input cannot be opened, measured or read; an output path that is
  // empty, contains control characters or passes through a symbolic link; the
  // staging folder or an output file cannot be created, written or flushed to
  // stable storage; the output's volume has less free space than the
  // extraction needs (checked before the bulk of the input is read); the
  // output appeared while the run went on; a stop was requested ("extraction
  // interrupted").
  ORV_CTR_EXTRACT_IO = 1,
  // The package is malformed: a header, table, hash, size, offset, name or
  // relocation that breaks the container's rules; content whose SHA-256 does
  // not match; an input that changed between its two hashes.
  ORV_CTR_EXTRACT_FORMAT = 2,
  // A well-formed package this loader does not take: encrypted content, a
  // system title (or a kind its container cannot hold), another
  // media unit size or platform, a RomFS hash-tree layout it does not know.
  ORV_CTR_EXTRACT_UNSUPPORTED = 3,
  // A bound was reached: the input size (4 GiB for every container),
  // section and table sizes, the output (100000 entries, and the larger of
  // 1 GiB and twice the input plus 64 MiB), RomFS depth and path length, a
  // file offset beyond the host's; or a large buffer could not be allocated.
  ORV_CTR_EXTRACT_LIMIT = 4,
  // The output folder exists already; it is never reused or overwritten.
  ORV_CTR_EXTRACT_EXISTS = 5,
};

// The container a path's suffix names (".cia", ".3ds", ".cci", ".cxi",
// ".3dsx"), compared without regard to letter case; ORV_CTR_NONE for any other
// suffix or a null path. Pure: reads only `path`.
OrvCtrContainer orv_ctr_container(const char *path);
// "cia", "cci", "cxi", "3dsx"; "" for ORV_CTR_NONE and unknown values. The
// text is static: never freed.
const char *orv_ctr_container_name(OrvCtrContainer container);

// The kind of a title ID, from its upper half. Pure.
OrvCtrTitleKind orv_ctr_title_kind(uint64_t title_id);
// "application", "dlp_child", "demo", "update", "dlc", "system"; "" for
// unknown values. The text is static: never freed.
const char *orv_ctr_title_kind_name(OrvCtrTitleKind kind);
// The base application's title ID that an update or DLC belongs to (upper half
// 0x00040000, the same lower half); 0 for every other kind. Pure.
uint64_t orv_ctr_base_title_id(uint64_t title_id);

// Validates the package at `input` (a CIA unless its suffix names another
// container) and publishes its extraction at `destination`, a folder that must
// not exist yet; its missing parent folders are created. When destination is
// null the folder is "<work>/<title id>-<input sha256>" (work defaults to
// "work/3ds", relative to the working folder).
//
// Reads the input twice (a check pass, then a whole re-hash that catches an
// input changed meanwhile). Writes only into a private staging folder
// ".orv-<pid>-<ticks>-<n>" created beside the output, renamed onto the output
// once every check passed, after everything in it reached stable storage; on
// failure the staging folder is removed and nothing is published. A run holds
// its staging folder while it lives; a folder left by a run that was killed
// is removed by the next extraction into the same parent folder. The
// published folder keeps the staging folder's private mode (0700 on POSIX
// systems); files inside are created new (never through an existing file or
// link), with the process's umask.
//
// On success, when `published` is not null, *published receives the absolute
// output path, which the caller releases with free(); on failure *published is
// null. Returns one of OrvCtrExtractResult.
OrvCtrExtractResult orv_ctr_extract(const char *input, const char *destination, const char *work,
                                    char **published, char *error, size_t error_size);

// Inspection runs every check of an extraction in the same order, with the
// same failures, and creates nothing: no staging folder, no output. The
// destination is still checked (it must not exist) and reported.
enum OrvCtrMode { ORV_CTR_MODE_EXTRACT = 0, ORV_CTR_MODE_INSPECT = 1 };

// One run of the loader. Every field may be left zero. The request is only
// read, and only during the call; one request may serve runs one after another.
struct OrvCtrRequest {
  OrvCtrMode mode;
  // Filled as the package is read, on failure too up to the failing check;
  // zero it first. Its `contents` and `output` are heap blocks the caller
  // releases with free() after the run, whatever its result. Null: not kept.
  OrvCtrFacts *facts;
  // Each entry of the output folder, in creation order, relative to it
  // ("romfs/a/b"); called only after the entry was (or would be) created.
  // `path` is valid during the call only.
  void (*entry)(void *context, const char *path, uint64_t size, bool folder);
  // Bytes processed so far and an estimate of all bytes to process; `total`
  // may grow as the container tells more.
  void (*progress)(void *context, uint64_t done, uint64_t total);
  // Handed to `entry` and `progress` as it is.
  void *context;
  // Once *stop (which a signal handler or another thread may set) is not zero,
  // the run stops as at a failure: ORV_CTR_EXTRACT_IO "extraction interrupted",
  // nothing published, the staging folder removed. Null: never stops early.
  const volatile sig_atomic_t *stop;
  // True: the extraction is published without first waiting until its files
  // and folders are on stable storage (for outputs that can be made again).
  // False (the default): a crash or power cut after a successful run cannot
  // leave the output published with empty or stale files.
  bool no_sync;
  // Each staging folder of a dead run that the extraction found beside its
  // output (`name`, with `bytes` in its files) and removed, or failed to
  // remove (`removed` false), before it made its own.
  void (*swept)(void *context, const char *name, uint64_t bytes, bool removed);
};

// orv_ctr_extract with a request (null: as orv_ctr_extract): an inspection or
// an extraction, with facts, callbacks and a stop flag. An inspection leaves
// *published null. Returns one of OrvCtrExtractResult.
OrvCtrExtractResult orv_ctr_run(const char *input, const char *destination, const char *work,
                                const OrvCtrRequest *request, char **published, char *error,
                                size_t error_size);

// Expands a BLZ-compressed code file of `size` bytes into `output`, which holds
// exactly `expanded` bytes. Pure: no allocation, no I/O, safe from any thread.
// True only when the stream is valid and fills the output exactly; on false the
// output's contents are unspecified.
bool orv_ctr_blz(const uint8_t *input, size_t size, uint8_t *output, size_t expanded);
