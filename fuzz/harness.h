// Shared by the fuzz targets that work on files: one scratch folder per
// process, removed with everything in it when the process ends, and the input
// file written into it.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"
#include "internal.h"
#include "loader_messages.h"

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
  // A step may have begun passes over the input: they end before it is closed.
  ~FuzzReader() {
    ctr_reader_end(&r);
    fclose(r.input);
  }
  FuzzReader(const FuzzReader &) = delete;
  FuzzReader &operator=(const FuzzReader &) = delete;
  // A step's result must agree with the reader's record.
  void agree(bool ok) const {
    if (ok != (r.result == ORV_CTR_EXTRACT_OK)) abort();
  }
};

// What the whole-extraction targets check of a published output.
inline std::string hex_digest(const void *data, size_t size) {
  unsigned char digest[32];
  if (EVP_Digest(data, size, digest, nullptr, EVP_sha256(), nullptr) != 1) abort();
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : digest) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

inline std::vector<std::string> names_in(const std::string &folder) {
  char **names = nullptr;
  size_t count = 0;
  if (orv_list_dir(folder.c_str(), &names, &count) != 0) abort();
  std::vector<std::string> list(names, names + count);
  orv_free_strings(names, count);
  return list;
}

inline std::string value_of(const std::string &manifest, const char *key) {
  std::string prefix = std::string("\n") + key + "=";
  size_t at = ("\n" + manifest).find(prefix);
  if (at == std::string::npos) abort();
  size_t start = at + prefix.size() - 1;
  return manifest.substr(start, manifest.find('\n', start) - start);
}

inline constexpr const char *title_keys[] = {"format", "state", "title_id", "title_version"};
inline constexpr const char *code_keys[] = {
    "input_sha256", "code_sha256", "entry",    "stack_size", "bss_size",     "text_address", "text_pages",
    "text_bytes",   "ro_address",  "ro_pages", "ro_bytes",   "data_address", "data_pages",   "data_bytes"};
inline constexpr const char *data_keys[] = {"input_sha256", "contents"};

// The next line of `manifest` from `at`: "key=value" with that key and a value.
inline void expect_line(const std::string &manifest, size_t *at, const char *key) {
  size_t end = manifest.find('\n', *at);
  if (end == std::string::npos) abort();
  std::string line = manifest.substr(*at, end - *at);
  size_t n = strlen(key);
  if (line.compare(0, n, key) != 0 || line.size() <= n + 1 || line[n] != '=') abort();
  *at = end + 1;
}

// Every line "key=value" with the keys in their order, each line ended by a
// line feed: the title, its kind and base where it has them, then the code's
// keys, or a DLC's contents; and the digests the manifest promises.
inline std::string check_manifest(const std::string &out, const uint8_t *data, size_t size) {
  size_t length = 0;
  char *text = orv_read_file((out + "/manifest.ini").c_str(), &length);
  if (!text) abort();
  std::string manifest(text, length);
  free(text);
  size_t at = 0;
  for (const char *key : title_keys) expect_line(manifest, &at, key);
  uint64_t title = strtoull(value_of(manifest, "title_id").c_str(), nullptr, 16);
  OrvCtrTitleKind kind = orv_ctr_title_kind(title);
  // A 3DSX has no title ID (0): it is extracted as an application; a system
  // title never is.
  if (kind == ORV_CTR_KIND_SYSTEM && title != 0) abort();
  if (kind == ORV_CTR_KIND_SYSTEM) kind = ORV_CTR_KIND_APPLICATION;
  if (kind != ORV_CTR_KIND_APPLICATION) {
    expect_line(manifest, &at, "title_kind");
    if (value_of(manifest, "title_kind") != orv_ctr_title_kind_name(kind)) abort();
  }
  if (orv_ctr_base_title_id(title) != 0) {
    expect_line(manifest, &at, "base_title_id");
    char base[17];
    snprintf(base, sizeof base, "%016llx", (unsigned long long)orv_ctr_base_title_id(title));
    if (value_of(manifest, "base_title_id") != base) abort();
  }
  if (kind == ORV_CTR_KIND_DLC)
    for (const char *key : data_keys) expect_line(manifest, &at, key);
  else
    for (const char *key : code_keys) expect_line(manifest, &at, key);
  if (at != manifest.size()) abort();
  if (value_of(manifest, "format") != "1" || value_of(manifest, "state") != "extracted") abort();
  if (value_of(manifest, "input_sha256") != hex_digest(data, size)) abort();
  if (kind == ORV_CTR_KIND_DLC) return manifest;
  char *code = orv_read_file((out + "/exefs/.code").c_str(), &length);
  if (!code) abort();
  std::string code_digest = hex_digest(code, length);
  free(code);
  if (value_of(manifest, "code_sha256") != code_digest) abort();
  return manifest;
}

// One whole extraction of a fuzz input written as "input.<suffix>": its result
// and message must be a documented pair, nothing but the output may stand
// beside it, and a published output must pass `check_output`.
inline void extract_and_check(const uint8_t *data, size_t size, const char *suffix,
                              void (*check_output)(const std::string &out, const uint8_t *data,
                                                   size_t size)) {
  const std::string &folder = scratch_folder();
  std::string name = std::string("input.") + suffix;
  std::string input = folder + "/" + name;
  write_input(input, data, size);
  std::string parent = folder + "/parent";
  if (orv_mkdirs(parent.c_str()) != 0) abort();
  std::string output = parent + "/out";
  char error[512];
  char *published = nullptr;
  OrvCtrExtractResult result =
      orv_ctr_extract(input.c_str(), output.c_str(), nullptr, &published, error, sizeof error);
  if (result == ORV_CTR_EXTRACT_OK) {
    if (!published || error[0] || names_in(parent) != std::vector<std::string>{"out"}) abort();
    check_output(output, data, size);
  } else {
    if (published || !documented_failure(result, error) || !names_in(parent).empty()) abort();
  }
  free(published);
  if (names_in(folder) != std::vector<std::string>{name, "parent"}) abort();
  orv_remove_tree(output.c_str());
}
