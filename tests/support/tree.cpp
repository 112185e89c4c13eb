#include "tree.h"

#include <dirent.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "child.h"

static void collect(const std::string &root, const std::string &relative,
                    std::map<std::string, std::string> &tree) {
  std::string folder = relative.empty() ? root : root + "/" + relative;
  DIR *dir = opendir(folder.c_str());
  if (!dir) return;
  while (dirent *entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string key = relative.empty() ? name : relative + "/" + name;
    std::string path = root + "/" + key;
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) continue;
    if (S_ISLNK(info.st_mode)) {
      char target[4096];
      ssize_t n = readlink(path.c_str(), target, sizeof target);
      tree[key] = "->" + std::string(target, n > 0 ? (size_t)n : 0);
    } else if (S_ISDIR(info.st_mode)) {
      tree[key] = "/";
      collect(root, key, tree);
    } else {
      tree[key] = read_bytes(path);
    }
  }
  closedir(dir);
}

std::map<std::string, std::string> read_tree(const std::string &root) {
  std::map<std::string, std::string> tree;
  collect(root, "", tree);
  return tree;
}

std::vector<std::string> entries_starting_with(const std::string &folder, const std::string &prefix) {
  std::vector<std::string> names;
  DIR *dir = opendir(folder.c_str());
  if (!dir) return names;
  while (dirent *entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
  }
  closedir(dir);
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
