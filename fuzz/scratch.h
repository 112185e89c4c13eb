// Shared by the fuzz targets that run on files: a scratch folder and the input file in it.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// A fresh folder below $TMPDIR (or /tmp); the process ends if none can be made.
inline std::string scratch_folder() {
  const char *base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/orv-fuzz-XXXXXX";
  if (!mkdtemp(pattern.data())) abort();
  return pattern;
}

// Writes one fuzz input to `path`, replacing the previous one.
inline void write_input(const std::string &path, const uint8_t *data, size_t size) {
  FILE *file = fopen(path.c_str(), "wb");
  if (!file) abort();
  if (size) fwrite(data, 1, size, file);
  fclose(file);
}
