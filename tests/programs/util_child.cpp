// A child for the process tests: reports what it was given (arguments,
// environment, input, open descriptors, folder) or writes a known amount of
// output, as its first argument asks.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char **environ;

// The byte at position i of the "emit" output: never zero, never periodic.
static char pattern(unsigned long long i) { return (char)(1 + ((i * 2654435761ull) >> 13) % 255); }

static void put(int fd, const std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) exit(90);
    done += (size_t)n;
  }
}

int main(int argc, char **argv) {
  if (argc < 2) return 99;
  std::string mode = argv[1];
  if (mode == "args") {
    for (int i = 2; i < argc; i++) put(1, "[" + std::string(argv[i]) + "]\n");
  } else if (mode == "emit") {
    unsigned long long total = strtoull(argv[2], nullptr, 10), at = 0;
    while (at < total) {
      std::string block;
      for (unsigned long long n = 0; n < 5000 && at < total; n++) block += pattern(at++);
      put(1, block);
    }
  } else if (mode == "interleave") {
    for (int i = 0; i < 4; i++) put(i % 2 ? 2 : 1, (i % 2 ? "err" : "out") + std::to_string(i) + "\n");
  } else if (mode == "stdin") {
    char buffer[256];
    ssize_t n, total = 0;
    while ((n = read(0, buffer, sizeof buffer)) > 0) total += n;
    put(1, "read " + std::to_string(total) + (n < 0 ? " error" : " end") + "\n");
  } else if (mode == "env") {
    for (char **entry = environ; *entry; entry++) put(1, std::string(*entry) + "\n");
  } else if (mode == "fds") {
    DIR *dir = opendir("/proc/self/fd");
    if (!dir) return 98;
    std::string names;
    for (struct dirent *entry; (entry = readdir(dir));) {
      if (entry->d_name[0] == '.' || atoi(entry->d_name) == dirfd(dir)) continue;
      names += std::string(entry->d_name) + "\n";
    }
    closedir(dir);
    put(1, names);
  } else if (mode == "cwd") {
    char *here = getcwd(nullptr, 0);
    put(1, std::string(here ? here : "?") + "\n");
    free(here);
  } else if (mode == "exit") {
    return atoi(argv[2]);
  } else {
    return 99;
  }
  return 0;
}
