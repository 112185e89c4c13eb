// Shared by the fuzz targets that work on files: one scratch folder per
// process, removed with everything in it when the process ends, and the input
// file written into it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common.h"
#include "internal.h"

struct Scratch {
  std::string path;
  Scratch() {
    const char *base = getenv("TMPDIR");
    if (!base || !*base) base = getenv("TEMP");
    char *folder = orv_temp_dir(base && *base ? base : "/tmp");
    if (!folder) abort();
    path = folder;
    free(folder);
  }
  ~Scratch() { orv_remove_tree(path.c_str()); }
  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;
};

// The process's scratch folder, made on first use.
inline const std::string &scratch_folder() {
  static Scratch scratch;
  return scratch.path;
}

// Writes one fuzz input to `path`, replacing the previous one.
inline void write_input(const std::string &path, const uint8_t *data, size_t size) {
  FILE *file = orv_fopen(path.c_str(), "wb");
  if (!file) abort();
  if (size && fwrite(data, 1, size, file) != size) abort();
  if (fclose(file) != 0) abort();
}

// A reader over the input file at `path`, holding `size` bytes.
struct FuzzReader {
  CtrReader r{};
  char error[512] = {};
  FuzzReader(const std::string &path, size_t size) {
    r.input = orv_fopen(path.c_str(), "rb");
    if (!r.input) abort();
    r.size = size;
    r.error = error;
    r.error_size = sizeof error;
  }
  ~FuzzReader() { fclose(r.input); }
  FuzzReader(const FuzzReader &) = delete;
  FuzzReader &operator=(const FuzzReader &) = delete;
  // A step's result must agree with the reader's record.
  void agree(bool ok) const {
    if (ok != (r.result == ORV_CTR_EXTRACT_OK)) abort();
  }
};
