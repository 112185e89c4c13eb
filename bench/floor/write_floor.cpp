// The write floor of an extraction: recreates a tree that an extraction made,
// folders and files of the same names and sizes in the same order, with
// nothing else (no input, no hash, no checks), by the plainest system calls.
// Timed natively and under wine, it shows what writing that output costs on
// each system, whatever program writes it.
//
//   orv-write-floor LIST TARGET
//
// LIST holds one line per entry, parents first: "d SIZE PATH" (the size is not
// used) or "f SIZE PATH", PATH relative and '/'-separated (find's
// -printf '%y %s %P\n' gives it).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "floor.h"

struct Entry {
  bool folder;
  unsigned long long size;
  std::string path;
};

static bool read_list(const char *name, std::vector<Entry> *entries) {
  FILE *list = fopen(name, "rb");
  if (!list) return false;
  char line[8192];
  bool ok = true;
  while (ok && fgets(line, sizeof line, list)) {
    size_t n = strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
    char kind = 0;
    unsigned long long size = 0;
    int used = 0;
    ok = sscanf(line, "%c %llu %n", &kind, &size, &used) == 2 && (kind == 'd' || kind == 'f') &&
         line[used] != '\0';
    if (ok) entries->push_back(Entry{kind == 'd', size, line + used});
  }
  fclose(list);
  return ok;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: orv-write-floor LIST TARGET\n");
    return 2;
  }
  std::vector<Entry> entries;
  if (!read_list(argv[1], &entries)) {
    fprintf(stderr, "orv-write-floor: cannot read %s\n", argv[1]);
    return 1;
  }
  std::vector<unsigned char> block(1 << 20);
  for (size_t i = 0; i < block.size(); i++) block[i] = (unsigned char)(i * 131 + 7);
  if (!floor_folder(argv[2])) {
    fprintf(stderr, "orv-write-floor: cannot make %s\n", argv[2]);
    return 1;
  }
  std::string path;
  for (const Entry &e : entries) {
    path = std::string(argv[2]) + "/" + e.path;
    bool ok =
        e.folder ? floor_folder(path.c_str()) : floor_file(path.c_str(), block.data(), block.size(), e.size);
    if (!ok) {
      fprintf(stderr, "orv-write-floor: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
