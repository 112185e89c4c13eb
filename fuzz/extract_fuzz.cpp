// Coverage-guided fuzzing of a whole extraction: the input is written to a file
// and extracted into a folder inside a parent of its own. After each run:
// the result and the message agree with the table of documented failures;
// nothing but the output exists in the parent (no staging folder, no partial
// output); and a published output is complete, with a manifest that parses and
// names the input's and the code's digests.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "loader_messages.h"

static std::string hex_digest(const void *data, size_t size) {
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

static std::vector<std::string> names_in(const std::string &folder) {
  char **names = nullptr;
  size_t count = 0;
  if (orv_list_dir(folder.c_str(), &names, &count) != 0) abort();
  std::vector<std::string> list(names, names + count);
  orv_free_strings(names, count);
  return list;
}

static std::string value_of(const std::string &manifest, const char *key) {
  std::string prefix = std::string("\n") + key + "=";
  size_t at = ("\n" + manifest).find(prefix);
  if (at == std::string::npos) abort();
  size_t start = at + prefix.size() - 1;
  return manifest.substr(start, manifest.find('\n', start) - start);
}

static const char *const manifest_keys[] = {
    "format",     "state",      "title_id",     "title_version", "input_sha256", "code_sha256",
    "entry",      "stack_size", "bss_size",     "text_address",  "text_pages",   "text_bytes",
    "ro_address", "ro_pages",   "ro_bytes",     "data_address",  "data_pages",   "data_bytes"};

// Every line "key=value" with the keys in their order, each line ended by a
// line feed, and the two digests the manifest promises.
static void check_output(const std::string &out, const uint8_t *data, size_t size) {
  for (const char *entry : {"contents", "exefs", "romfs"})
    if (!orv_is_dir((out + "/" + entry).c_str())) abort();
  for (const char *entry : {"cia-header.bin", "ncch.bin", "exheader.bin", "exefs/.code", "manifest.ini"})
    if (!orv_is_file((out + "/" + entry).c_str())) abort();
  size_t length = 0;
  char *text = orv_read_file((out + "/manifest.ini").c_str(), &length);
  if (!text) abort();
  std::string manifest(text, length);
  free(text);
  size_t at = 0;
  for (const char *key : manifest_keys) {
    size_t end = manifest.find('\n', at);
    if (end == std::string::npos) abort();
    std::string line = manifest.substr(at, end - at);
    size_t n = strlen(key);
    if (line.compare(0, n, key) != 0 || line.size() <= n + 1 || line[n] != '=') abort();
    at = end + 1;
  }
  if (at != manifest.size()) abort();
  if (value_of(manifest, "format") != "1" || value_of(manifest, "state") != "extracted") abort();
  if (value_of(manifest, "input_sha256") != hex_digest(data, size)) abort();
  char *code = orv_read_file((out + "/exefs/.code").c_str(), &length);
  if (!code) abort();
  std::string code_digest = hex_digest(code, length);
  free(code);
  if (value_of(manifest, "code_sha256") != code_digest) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string &folder = scratch_folder();
  std::string input = folder + "/input.cia";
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
  if (names_in(folder) != std::vector<std::string>{"input.cia", "parent"}) abort();
  orv_remove_tree(output.c_str());
  return 0;
}
