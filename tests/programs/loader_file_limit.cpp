// Runs ctr_write and ctr_copy under a small file-size limit, so that their
// writes come up short, and prints each result code and message. With a
// second argument "blocks" it runs only a checked copy of several blocks.
// With "romfs" it writes RomFS trees that fail in two places, one of them a
// file too large for the limit, 20 times each, and prints each tree's
// messages, those that differ from the first after " | ".
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "ctr_builder.h"
#include "internal.h"
#include "romfs_builder.h"
#include "threedsx_builder.h"

static const std::string big(64 << 10, 'x');

// In walk order: a folder's files, then its folders.
static const std::vector<std::vector<RomfsEntry>> trees = {
    // The large file first, then an unsafe name.
    {{"a/big.bin", big}, {"a/small.txt", "s"}, {"b/c/CON", "x"}},
    // The large file first, then a name given twice.
    {{"a/big.bin", big}, {"b/twice.txt", "1"}, {"b/twice.txt", "2"}},
    // The unsafe name first, then the large file.
    {{"a/CON", "x"}, {"b/big.bin", big}},
};

// Past the limit a write fails with EFBIG instead of ending the process.
static bool limit_files() {
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = {4096, 4096};
  return setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

static int romfs_runs(const std::string &dir) {
  std::vector<Bytes> images;
  for (size_t t = 0; t < trees.size(); t++) {
    images.push_back(romfs_level3(trees[t]));
    if (!write_package(dir + "/romfs" + std::to_string(t), images.back())) return 2;
  }
  if (!limit_files()) return 2;
  for (size_t t = 0; t < trees.size(); t++) {
    std::string input = dir + "/romfs" + std::to_string(t);
    const Bytes &level3 = images[t];
    std::string first;
    std::string line;
    for (int run = 0; run < 20; run++) {
      InputFile in(input);
      if (!in.file) return 2;
      std::string stage = dir + "/stage" + std::to_string(t) + "-" + std::to_string(run);
      if (!orv_mkdirs(stage.c_str())) {
        bool ok = ctr_romfs_level3(&in.reader, CtrSpan{0, level3.size()}, stage.c_str());
        std::string message = ok ? "extracted" : in.error;
        if (run == 0) first = line = message;
        if (message != first) line += " | " + message;
      }
      orv_remove_tree(stage.c_str());
    }
    printf("%s\n", line.c_str());
  }
  return 0;
}

int main(int argc, char **argv) {
  if (argc != 2 && argc != 3) return 2;
  std::string dir = argv[1];
  bool blocks = argc == 3 && std::string(argv[2]) == "blocks";
  if (argc == 3 && std::string(argv[2]) == "romfs") return romfs_runs(dir);
  Bytes data = pattern_bytes(blocks ? 3 * CTR_BLOCK + 5 : 10000);
  if (!write_package(dir + "/input", data)) return 2;
  InputFile in(dir + "/input");
  if (!in.file) return 2;
  if (!limit_files()) return 2;

  if (blocks) {
    Bytes digest = sha256_of(data.data(), data.size());
    bool copied = ctr_copy(&in.reader, CtrSpan{0, data.size()}, (dir + "/copied").c_str(), digest.data());
    printf("copy %d %s\n", copied ? 0 : (int)in.reader.result, in.error);
    return 0;
  }

  CtrReader writer{};
  char error[512] = {};
  writer.error = error;
  writer.error_size = sizeof error;
  bool wrote = ctr_write(&writer, (dir + "/written").c_str(), data.data(), data.size());
  printf("write %d %s\n", wrote ? 0 : (int)writer.result, error);
  bool copied = ctr_copy(&in.reader, CtrSpan{0, data.size()}, (dir + "/copied").c_str(), nullptr);
  printf("copy %d %s\n", copied ? 0 : (int)in.reader.result, in.error);
  return 0;
}
