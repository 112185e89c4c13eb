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
  std::error_code error;
  for (const fs::directory_entry &entry : fs::directory_iterator(path_of(folder), error)) {
    std::string name = text_of(entry.path().filename());
    std::string key = relative.empty() ? name : relative + "/" + name;
    std::string path = root + "/" + key;
    fs::file_status status = fs::symlink_status(entry.path(), error);
    if (error) continue;
    if (fs::is_symlink(status)) {
      tree[key] = "->" + text_of(fs::read_symlink(entry.path(), error));
    } else if (fs::is_directory(status)) {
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
  std::error_code error;
  for (const fs::directory_entry &entry : fs::directory_iterator(path_of(folder), error)) {
    std::string name = text_of(entry.path().filename());
    if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
  }
  return names;
}

std::string hex(const std::vector<uint8_t> &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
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
