// Test setup steps that standard C++ does the same on every host.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

#include "child.h"
#include "host.h"

namespace fs = std::filesystem;

fs::path path_of(const std::string &text) {
#ifdef _WIN32
  bool drive = text.size() > 2 && text[1] == ':' && (text[2] == '/' || text[2] == '\\');
  if (drive && text.size() >= 240) {
    std::string spelled = "\\\\?\\" + text;
    // Windows does not turn slashes into backslashes after this prefix, so it is done here.
    for (char &c : spelled)
      if (c == '/') c = '\\';
    return fs::path(std::u8string(spelled.begin(), spelled.end()));
  }
#endif
  return fs::path(std::u8string(text.begin(), text.end()));
}

// Gives UTF-8 back, but keeps a prefix that path_of added.
std::string text_of(const fs::path &path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// False also when the folder already exists; parents are not created. The catch covers names that
// cannot be converted.
bool make_dir(const std::string &path) try {
  std::error_code error;
  return fs::create_directory(path_of(path), error);
} catch (...) {
  return false;
}

// Does not follow links, so a dangling link counts as existing.
bool entry_exists(const std::string &path) try {
  std::error_code error;
  return fs::exists(fs::symlink_status(path_of(path), error));
} catch (...) {
  return false;
}

// Follows links, unlike entry_exists: a link to a folder counts.
bool is_folder(const std::string &path) try {
  std::error_code error;
  return fs::is_directory(path_of(path), error);
} catch (...) {
  return false;
}

// Moves the time back 3650 days from its present value, so repeated calls add up. Failure is
// silent.
void make_old(const std::string &path) {
  std::error_code error;
  fs::file_time_type now = fs::last_write_time(path_of(path), error);
  if (!error) fs::last_write_time(path_of(path), now - std::chrono::hours(24 * 365 * 10), error);
}

// Whole seconds on the file clock, whose epoch may not be 1970: compare results only with each
// other. -1 means failure.
long long modified(const std::string &path) {
  std::error_code error;
  fs::file_time_type when = fs::last_write_time(path_of(path), error);
  if (error) return -1;
  return (long long)std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
}

bool set_size(const std::string &path, unsigned long long size) {
  std::error_code error;
  fs::resize_file(path_of(path), size, error);
  return !error;
}

bool write_bytes(const std::string &path, const std::string &data) try {
  std::ofstream file(path_of(path), std::ios::binary | std::ios::trunc);
  file.write(data.data(), (std::streamsize)data.size());
  return (bool)file;
} catch (...) {
  return false;
}

// A file that cannot be opened gives the same empty string as an empty one.
std::string read_bytes(const std::string &path) try {
  std::ifstream file(path_of(path), std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
} catch (...) {
  return "";
}

static bool is_separator(char c) { return c == '/' || c == '\\'; }

// Resolves the longest existing part of the path and appends the rest as text. With only /tmp
// present, /tmp/new/a.txt moves "/a.txt", then "/new", into `rest`, and real_path sees /tmp.
std::string absolute_of(const std::string &path) {
  std::string head = path, rest;
  while (!head.empty() && !entry_exists(head)) {
    size_t end = head.size();
    while (end > 1 && is_separator(head[end - 1])) end--;
    size_t cut = end;
    while (cut > 0 && !is_separator(head[cut - 1])) cut--;
    if (cut == 0) return path;  // nothing of it exists
    rest.insert(0, head, cut, end - cut);
    rest.insert(rest.begin(), '/');
    head = head.substr(0, cut - 1);
    // Cutting "/new" leaves nothing and "C:/new" leaves "C:", which means the drive's current
    // folder; the slash makes either a root again.
    if (head.empty() || head.back() == ':') head += '/';
  }
  std::string real = real_path(head);
  return real.empty() ? path : real + rest;
}

// True as well when nothing was there to remove.
bool remove_everything(const std::string &path) {
  std::error_code error;
  fs::remove_all(path_of(path), error);
  return !error;
}

#ifdef _WIN32
// The C++ library's folder iterator mislists folders whose "\\?\" name is
// long, so the listing asks the system directly.
std::vector<HostEntry> list_folder(const std::string &folder) try {
  std::vector<HostEntry> entries;
  std::wstring pattern = path_of(folder).wstring() + L"\\*";
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return entries;
  do {
    std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    // Links are tested first, since a link to a folder carries the directory attribute too.
    char kind = found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT ? 'l'
                : found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY   ? 'd'
                                                                      : 'f';
    entries.push_back({text_of(fs::path(name)), kind});
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return entries;
} catch (...) {
  return {};
}
#else
std::vector<HostEntry> list_folder(const std::string &folder) try {
  std::vector<HostEntry> entries;
  std::error_code error;
  // A folder that cannot be opened yields an end iterator, hence an empty list. An error while
  // advancing throws, and the catch drops the entries gathered so far.
  for (const fs::directory_entry &entry : fs::directory_iterator(path_of(folder), error)) {
    fs::file_status status = fs::symlink_status(entry.path(), error);
    if (error) continue;
    char kind = fs::is_symlink(status) ? 'l' : fs::is_directory(status) ? 'd' : 'f';
    entries.push_back({text_of(entry.path().filename()), kind});
  }
  return entries;
} catch (...) {
  return {};
}
#endif

// Only fills in the options; none of these folders is created here.
ChildOptions own_user_folders(const std::string &home) {
  ChildOptions options;
#ifdef _WIN32
  options.env = {"APPDATA=" + home + "/AppData/Roaming", "LOCALAPPDATA=" + home + "/AppData/Local",
                 "USERPROFILE=" + home};
#else
  options.env = {"HOME=" + home, "XDG_CACHE_HOME=" + home + "/.cache",
                 "XDG_DATA_HOME=" + home + "/.local/share", "XDG_CONFIG_HOME=" + home + "/.config",
                 "XDG_STATE_HOME=" + home + "/.local/state"};
#endif
  options.unset = {"APPIMAGE", "APPDIR"};
  return options;
}
