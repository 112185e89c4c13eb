/*
 * Turns what is on disk into values a test can compare directly: a folder becomes one sorted map,
 * a digest becomes text. read_tree hands an empty map to collect, which fills it by calling itself
 * for each subfolder. sha256_hex prints its digest through hex.
 */
#include "tree.h"

#include <openssl/evp.h>

#include <filesystem>
#include <system_error>

#include "child.h"
#include "host.h"

namespace fs = std::filesystem;

static void collect(const std::string &root, const std::string &relative,
                    std::map<std::string, std::string> &tree) {
  std::string folder = relative.empty() ? root : root + "/" + relative;
  for (const HostEntry &entry : list_folder(folder)) {
    std::string key = relative.empty() ? entry.name : relative + "/" + entry.name;
    std::string path = root + "/" + key;
    if (entry.kind == 'l') {
      std::error_code error;
      // Links are recorded, not followed; one that can't be read gives an empty path here instead
      // of an exception.
      tree[key] = "->" + text_of(fs::read_symlink(path_of(path), error));
    } else if (entry.kind == 'd') {
      // Set before descending, so an empty folder still shows in the map.
      tree[key] = "/";
      collect(root, key, tree);
    } else {
      tree[key] = read_bytes(path);
    }
  }
}

std::map<std::string, std::string> read_tree(const std::string &root) {
  std::map<std::string, std::string> tree;
  collect(root, "", tree);
  return tree;
}

std::vector<std::string> entries_starting_with(const std::string &folder, const std::string &prefix) {
  std::vector<std::string> names;
  // A name shorter than the prefix doesn't match; an empty prefix matches every name.
  for (const HostEntry &entry : list_folder(folder))
    if (entry.name.compare(0, prefix.size(), prefix) == 0) names.push_back(entry.name);
  return names;
}

std::string hex(const std::vector<uint8_t> &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    // High four bits first: 0x3a gives "3a", and 0x05 keeps its leading zero.
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

std::string sha256_hex(const std::string &data) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  return hex(std::vector<uint8_t>(digest, digest + length));
}
