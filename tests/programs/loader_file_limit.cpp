// Runs ctr_write and ctr_copy under a small file-size limit, so that their
// writes come up short, and prints each result code and message. With a
// second argument "blocks" it runs only a checked copy of several blocks.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "ctr_builder.h"
#include "internal.h"

int main(int argc, char **argv) {
  if (argc != 2 && argc != 3) return 2;
  std::string dir = argv[1];
  bool blocks = argc == 3 && std::string(argv[2]) == "blocks";
  Bytes data = pattern_bytes(blocks ? 3 * CTR_BLOCK + 5 : 10000);
  if (!write_package(dir + "/input", data)) return 2;
  InputFile in(dir + "/input");
  if (!in.file) return 2;
  // Past the limit a write fails with EFBIG instead of ending the process.
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = {4096, 4096};
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;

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
