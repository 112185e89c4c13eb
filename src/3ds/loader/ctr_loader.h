// Title loader: validation and extraction of decrypted applications: CIA
// packages, cartridge images, executable NCCH files and 3DSX executables.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

#include "ctr_facts.h"

enum OrvCtrExtractResult {
  ORV_CTR_EXTRACT_OK = 0,
  ORV_CTR_EXTRACT_IO = 1,
  ORV_CTR_EXTRACT_FORMAT = 2,
  ORV_CTR_EXTRACT_UNSUPPORTED = 3,
  ORV_CTR_EXTRACT_LIMIT = 4,
  ORV_CTR_EXTRACT_EXISTS = 5,
};

// The container a path's suffix names, compared without regard to letter
// case; ORV_CTR_NONE for any other suffix.
OrvCtrContainer orv_ctr_container(const char *path);
// "cia", "cci", "cxi", "3dsx"; "" for none.
const char *orv_ctr_container_name(OrvCtrContainer container);

// Validates the package at `input` (a CIA unless its suffix names another
// container) and publishes its extraction at `destination` (or at
// "<work>/<title id>-<sha256>" when destination is null; work defaults to
// "work/3ds"). On success *published receives the absolute output path
// (caller frees); on failure `error` holds the first failure's message.
OrvCtrExtractResult orv_ctr_extract(const char *input, const char *destination, const char *work,
                                    char **published, char *error, size_t error_size);

// Inspection runs every check of an extraction in the same order, with the
// same failures, and creates nothing: no staging folder, no output.
enum OrvCtrMode { ORV_CTR_MODE_EXTRACT = 0, ORV_CTR_MODE_INSPECT = 1 };

// One run of the loader. Every field may be left zero.
struct OrvCtrRequest {
  OrvCtrMode mode;
  OrvCtrFacts *facts;  // filled as the package is read; zero it first
  // Each entry of the output folder, in creation order, relative to it
  // ("romfs/a/b"); called only after the entry was (or would be) created.
  void (*entry)(void *context, const char *path, uint64_t size, bool folder);
  // Bytes processed so far and an estimate of all bytes to process.
  void (*progress)(void *context, uint64_t done, uint64_t total);
  void *context;
  // Once *stop (which a signal handler may set) is not zero, the run stops as
  // at a failure: ORV_CTR_EXTRACT_IO "extraction interrupted", nothing published,
  // the staging folder removed.
  const volatile sig_atomic_t *stop;
};

// orv_ctr_extract with a request; inspection ignores `published`.
OrvCtrExtractResult orv_ctr_run(const char *input, const char *destination, const char *work,
                                const OrvCtrRequest *request, char **published, char *error,
                                size_t error_size);

// Expands a BLZ-compressed code file of `size` bytes into `output`, which holds
// exactly `expanded` bytes. Pure: no allocation, no I/O. True only when the
// stream is valid and fills the output exactly.
bool orv_ctr_blz(const uint8_t *input, size_t size, uint8_t *output, size_t expanded);
