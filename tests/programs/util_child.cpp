// A child for the process tests: reports what it was given (arguments,
// environment, input, open descriptors or inherited handles, folder) or writes
// a known amount of output, as its first argument asks.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <dirent.h>
#include <unistd.h>
extern char **environ;
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// The byte at position i of the "emit" output: never zero, never periodic.
static char pattern(unsigned long long i) { return (char)(1 + ((i * 2654435761ull) >> 13) % 255); }

// Unbuffered, so that the two streams reach a shared pipe in the order written.
static void put(FILE *stream, const std::string &text) {
  if (fwrite(text.data(), 1, text.size(), stream) != text.size() || fflush(stream) != 0) exit(90);
}

#ifdef _WIN32
static std::string utf8(const wchar_t *text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out((size_t)(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

static std::string environment() {
  std::string lines;
  wchar_t *block = GetEnvironmentStringsW();
  for (const wchar_t *entry = block; block && *entry; entry += wcslen(entry) + 1)
    if (entry[0] != L'=') lines += utf8(entry) + "\n";  // "=C:=..." entries are the shell's drive folders
  if (block) FreeEnvironmentStringsW(block);
  return lines;
}

static const char *kind(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return "none";
  switch (GetFileType(handle)) {
    case FILE_TYPE_CHAR:
      return "char";
    case FILE_TYPE_PIPE:
      return "pipe";
    case FILE_TYPE_DISK:
      return "disk";
    default:
      return "unknown";
  }
}

// The kinds of the three standard handles, then for each handle value given
// whether it is open in this process.
static std::string handles(int argc, char **argv) {
  std::string report = std::string(kind(GetStdHandle(STD_INPUT_HANDLE))) + " " +
                       kind(GetStdHandle(STD_OUTPUT_HANDLE)) + " " + kind(GetStdHandle(STD_ERROR_HANDLE)) +
                       "\n";
  for (int i = 2; i < argc; i++) {
    HANDLE handle = (HANDLE)(uintptr_t)strtoull(argv[i], nullptr, 10);
    DWORD flags;
    report += std::string(GetHandleInformation(handle, &flags) ? "open" : "closed") + "\n";
  }
  return report;
}

static std::string folder() {
  wchar_t *here = _wgetcwd(nullptr, 0);
  std::string text = here ? utf8(here) : "?";
  free(here);
  return text;
}
#else
static std::string environment() {
  std::string lines;
  for (char **entry = environ; *entry; entry++) lines += std::string(*entry) + "\n";
  return lines;
}

static std::string descriptors() {
  DIR *dir = opendir("/proc/self/fd");
  if (!dir) exit(98);
  std::string names;
  for (struct dirent *entry; (entry = readdir(dir));) {
    if (entry->d_name[0] == '.' || atoi(entry->d_name) == dirfd(dir)) continue;
    names += std::string(entry->d_name) + "\n";
  }
  closedir(dir);
  return names;
}

static std::string folder() {
  char *here = getcwd(nullptr, 0);
  std::string text = here ? here : "?";
  free(here);
  return text;
}
#endif

int main(int argc, char **argv) {
#ifdef _WIN32
  // Bytes as they are: no line-end translation on the way out.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  if (argc < 2) return 99;
  std::string mode = argv[1];
  if (mode == "args") {
    for (int i = 2; i < argc; i++) put(stdout, "[" + std::string(argv[i]) + "]\n");
  } else if (mode == "emit") {
    unsigned long long total = strtoull(argv[2], nullptr, 10), at = 0;
    while (at < total) {
      std::string block;
      for (unsigned long long n = 0; n < 5000 && at < total; n++) block += pattern(at++);
      put(stdout, block);
    }
  } else if (mode == "interleave") {
    for (int i = 0; i < 4; i++)
      put(i % 2 ? stderr : stdout, (i % 2 ? "err" : "out") + std::to_string(i) + "\n");
  } else if (mode == "stdin") {
    char buffer[256];
    size_t n, total = 0;
    while ((n = fread(buffer, 1, sizeof buffer, stdin)) > 0) total += n;
    put(stdout, "read " + std::to_string(total) + (ferror(stdin) ? " error" : " end") + "\n");
  } else if (mode == "env") {
    put(stdout, environment());
#ifdef _WIN32
  } else if (mode == "handles") {
    put(stdout, handles(argc, argv));
#else
  } else if (mode == "fds") {
    put(stdout, descriptors());
#endif
  } else if (mode == "cwd") {
    put(stdout, folder() + "\n");
  } else if (mode == "sleep") {
    // Silent for the given number of milliseconds.
#ifdef _WIN32
    Sleep((DWORD)atoi(argv[2]));
#else
    usleep((useconds_t)atoi(argv[2]) * 1000);
#endif
  } else if (mode == "exit") {
    return atoi(argv[2]);
  } else {
    return 99;
  }
  return 0;
}
