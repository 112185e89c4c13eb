// Replays fuzz inputs through one target in an ordinary build, so that the
// committed corpora and the regression inputs run with any compiler: each
// argument is a file or a folder of files. A sanitizer report or an abort in
// the target fails the run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static bool replay(const std::string &path, size_t *count) {
  size_t size = 0;
  char *data = orv_read_file(path.c_str(), &size);
  if (!data) return false;
  LLVMFuzzerTestOneInput((const uint8_t *)data, size);
  free(data);
  (*count)++;
  return true;
}

int main(int argc, char **argv) {
  size_t count = 0;
  for (int i = 1; i < argc; i++) {
    std::string path = argv[i];
    if (!orv_is_dir(path.c_str())) {
      if (!replay(path, &count)) {
        fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
      }
      continue;
    }
    char **names = nullptr;
    size_t n = 0;
    if (orv_list_dir(path.c_str(), &names, &n) != 0) {
      fprintf(stderr, "cannot list %s\n", path.c_str());
      return 1;
    }
    for (size_t k = 0; k < n; k++) {
      std::string file = path + "/" + names[k];
      if (!orv_is_dir(file.c_str()) && !replay(file, &count)) {
        fprintf(stderr, "cannot read %s\n", file.c_str());
        return 1;
      }
    }
    orv_free_strings(names, n);
  }
  printf("replayed %zu inputs\n", count);
  return count ? 0 : 1;
}
