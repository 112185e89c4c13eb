// Title loader: validation and extraction of decrypted application CIA packages.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

enum OrvCtrExtractResult {
  ORV_CTR_EXTRACT_OK = 0,
  ORV_CTR_EXTRACT_IO = 1,
  ORV_CTR_EXTRACT_FORMAT = 2,
  ORV_CTR_EXTRACT_UNSUPPORTED = 3,
  ORV_CTR_EXTRACT_LIMIT = 4,
  ORV_CTR_EXTRACT_EXISTS = 5,
};

// Validates the CIA at `input` and publishes its extraction at `destination`
// (or at "<work>/<title id>-<sha256>" when destination is null; work defaults
// to "work/3ds"). On success *published receives the absolute output path
// (caller frees); on failure `error` holds the first failure's message.
OrvCtrExtractResult orv_ctr_extract(const char *input, const char *destination, const char *work,
                                    char **published, char *error, size_t error_size);

// The same, stopping as at a failure (nothing published, the staging folder
// removed, ORV_CTR_EXTRACT_IO "extraction interrupted") once *stop, which a
// signal handler may set, is not zero.
OrvCtrExtractResult orv_ctr_extract_stoppable(const char *input, const char *destination, const char *work,
                                              char **published, char *error, size_t error_size,
                                              const volatile sig_atomic_t *stop);

// Expands a BLZ-compressed code file of `size` bytes into `output`, which holds
// exactly `expanded` bytes. Pure: no allocation, no I/O. True only when the
// stream is valid and fills the output exactly.
bool orv_ctr_blz(const uint8_t *input, size_t size, uint8_t *output, size_t expanded);
