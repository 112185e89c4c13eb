// Test helpers on Windows: children through CreateProcessW with both output
// streams captured, scratch folders below the temporary folder.
#include <windows.h>

#include <cwchar>
#include <filesystem>
#include <string>
#include <thread>

#include "child.h"

// UTF-8 to UTF-16. The three-byte form of a lone surrogate decodes to that
// surrogate, so tests can hand a child a name UTF-8 cannot hold; other
// malformed bytes become U+FFFD.
static std::wstring wide(const std::string &text) {
  std::wstring out;
  const unsigned char *p = (const unsigned char *)text.data(), *end = p + text.size();
  while (p < end) {
    unsigned c = *p++;
    // The lead byte gives the number of continuation bytes. Stray continuation bytes and the
    // overlong leads 0xC0 and 0xC1 get 0 and are replaced at once. For E2 82 AC, more is 2 and the
    // masked lead is 2; the loop then makes 0x82 and finally 0x20AC.
    int more = c >= 0xF0 && c < 0xF5 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 && c < 0xE0 ? 1 : 0;
    if (c >= 0x80 && more == 0) {
      out += L'\xFFFD';
      continue;
    }
    c &= more == 3 ? 0x07 : more == 2 ? 0x0F : more == 1 ? 0x1F : 0x7F;
    bool good = true;
    for (int i = 0; i < more; i++) {
      // The byte that breaks a sequence is not consumed, so the next turn decodes it on its own
      // and a valid character after a truncated one is kept.
      if (p == end || (*p & 0xC0) != 0x80) {
        good = false;
        break;
      }
      c = (c << 6) | (*p++ & 0x3F);
    }
    if (!good || c > 0x10FFFF) {
      out += L'\xFFFD';
    } else if (c >= 0x10000) {
      // Code points above 0xFFFF take a surrogate pair: for 0x1F600 the remainder is 0xF600, which
      // gives 0xD83D and 0xDE00.
      out += (wchar_t)(0xD800 + ((c - 0x10000) >> 10));
      out += (wchar_t)(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += (wchar_t)c;
    }
  }
  return out;
}

// The first call measures and the second converts. Empty text returns early because the API treats
// a length of 0 as an error. With no flags set, a lone surrogate is replaced, so a name made from
// one by wide does not come back unchanged.
static std::string narrow(const std::wstring &text) {
  if (text.empty()) return "";
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), (int)text.size(), nullptr, 0, nullptr, nullptr);
  std::string out((size_t)n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), (int)text.size(), out.data(), n, nullptr, nullptr);
  return out;
}

// The standard quoting that the child's runtime splits back into argv.
static std::string quoted(const std::string &arg) {
  // Backslashes are held back until the next character is known, since they are special only in
  // front of a quote. One backslash before a quote becomes three, two for itself and one for the
  // quote; before any other character the run is written as it was.
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      backslashes++;
      continue;
    }
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, '\\');
  return out + "\"";
}

static std::string upper(std::string name) {
  for (char &c : name) c = (char)toupper((unsigned char)c);
  return name;
}

// Builds the block CreateProcessW expects: each entry ends with a NUL, and one more NUL ends the
// block. Names are compared in upper case because Windows ignores case in them, so an added Path
// replaces an inherited PATH.
static std::wstring environment_block(const ChildOptions &options) {
  std::wstring block;
  wchar_t *caller = GetEnvironmentStringsW();
  for (const wchar_t *entry = caller; entry && *entry; entry += wcslen(entry) + 1) {
    std::string text = narrow(entry);
    // The search for '=' starts at 1 because Windows keeps per-drive folders in entries such as
    // =C:=C:\dir, whose name itself begins with '='.
    std::string name = upper(text.substr(0, text.find('=', 1)));
    bool drop = false;
    for (const std::string &gone : options.unset) drop |= name == upper(gone);
    for (const std::string &added : options.env) drop |= name == upper(added.substr(0, added.find('=')));
    // The original UTF-16 entry is copied, not its narrowed text, so a value that UTF-8 cannot
    // hold reaches the child intact.
    if (!drop) block += std::wstring(entry) + L'\0';
  }
  if (caller) FreeEnvironmentStringsW(caller);
  for (const std::string &added : options.env) block += wide(added) + L'\0';
  return block + L'\0';
}

// Reads until ReadFile fails, which it does once every write end of the pipe is closed and the
// data is used up.
static void drain(HANDLE pipe, std::string *sink) {
  char buffer[65536];
  DWORD got;
  while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) sink->append(buffer, got);
}

// A program's text streams end lines with CR LF here; read back with LF alone,
// the same expectations hold on every host.
static std::string lines_of(const std::string &text) {
  // Only a CR directly before LF is dropped, so a lone CR stays and CR CR LF becomes CR LF. It
  // needs the whole text, because a pair may be split between two reads.
  std::string out;
  for (size_t i = 0; i < text.size(); i++)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  return out;
}

ChildResult run_child(const std::vector<std::string> &argv, const ChildOptions &options) {
  ChildResult result{-1, "", ""};
  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
  HANDLE out_read, out_write, err_read, err_write;
  if (!CreatePipe(&out_read, &out_write, &inheritable, 0)) return result;
  if (!CreatePipe(&err_read, &err_write, &inheritable, 0)) {
    CloseHandle(out_read);
    CloseHandle(out_write);
    return result;
  }
  // Both ends were created inheritable; the read ends belong to the parent alone and must not pass
  // into the child.
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                             OPEN_EXISTING, 0, nullptr);
  std::string line;
  for (const std::string &arg : argv) {
    if (!line.empty()) line += ' ';
    line += quoted(arg);
  }
  // CreateProcessW may modify its command line, so it gets a writable string. No application name
  // is passed, and the program is taken from the first quoted argument.
  std::wstring command = wide(line);
  std::wstring environment = environment_block(options);
  std::wstring folder = wide(options.cwd);
  STARTUPINFOW start = {};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = input;
  start.hStdOutput = options.close_stdout ? nullptr : out_write;
  start.hStdError = options.close_stderr ? nullptr : err_write;
  PROCESS_INFORMATION process = {};
  BOOL started =
      CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                     environment.data(), folder.empty() ? nullptr : folder.c_str(), &start, &process);
  // The child has its own copies by now. If the parent kept these open, drain would wait forever
  // after the child ended.
  CloseHandle(out_write);
  CloseHandle(err_write);
  if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
  if (started) {
    // Each stream has its own reader, as a child blocked on one full pipe would never finish the
    // other. The thread alone touches result.err until join, so the line endings are converted
    // after it.
    std::thread errors(drain, err_read, &result.err);
    drain(out_read, &result.out);
    errors.join();
    result.out = lines_of(result.out);
    result.err = lines_of(result.err);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    // The code is kept whole, so a crash shows as a negative number: 0xC0000005 becomes
    // -1073741819.
    if (GetExitCodeProcess(process.hProcess, &code)) result.status = (int)code;
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
  }
  CloseHandle(out_read);
  CloseHandle(err_read);
  return result;
}

RunningChild start_child(const std::vector<std::string> &argv) {
  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
  HANDLE none = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            &inheritable, OPEN_EXISTING, 0, nullptr);
  std::string line;
  for (const std::string &arg : argv) {
    if (!line.empty()) line += ' ';
    line += quoted(arg);
  }
  std::wstring command = wide(line);
  STARTUPINFOW start = {};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = start.hStdOutput = start.hStdError = none;
  PROCESS_INFORMATION process = {};
  BOOL started =
      CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start, &process);
  if (none != INVALID_HANDLE_VALUE) CloseHandle(none);
  if (!started) return RunningChild{-1};
  CloseHandle(process.hThread);
  // Ownership of the process handle passes to the caller, and wait_child closes it; kill_child
  // leaves it open.
  return RunningChild{(intptr_t)process.hProcess};
}

// What SIGKILL is elsewhere: the process ends where it stands, and the
// system closes its handles.
void kill_child(RunningChild child) {
  if (child.handle != -1) TerminateProcess((HANDLE)child.handle, 128 + 9);
}

// Closes the handle after reading the code, so it may be called only once for each child, and
// kill_child must come before it.
int wait_child(RunningChild child) {
  if (child.handle == -1) return -1;
  WaitForSingleObject((HANDLE)child.handle, INFINITE);
  DWORD code = 0;
  int status = GetExitCodeProcess((HANDLE)child.handle, &code) ? (int)code : -1;
  CloseHandle((HANDLE)child.handle);
  return status;
}

ScratchDir::ScratchDir() {
  wchar_t base[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, base);
  // A result above MAX_PATH is the length needed, not a written path. On this return path stays
  // empty, and the destructor then removes nothing.
  if (n == 0 || n > MAX_PATH) return;
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  for (int attempt = 0; attempt < 1000; attempt++) {
    std::wstring name = std::wstring(base) + L"orv-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                        std::to_wstring(now.QuadPart) + L"-" + std::to_wstring(attempt);
    // Creation fails if the name exists, so success means the folder is new; the attempt number
    // gives the next try another name.
    if (CreateDirectoryW(name.c_str(), nullptr)) {
      path = narrow(name);
      return;
    }
  }
}

ScratchDir::~ScratchDir() {
  if (path.empty()) return;
  std::error_code error;
  std::filesystem::remove_all(std::filesystem::path(wide(path)), error);
}

bool make_link(const std::string &, const std::string &) { return false; }

std::string real_path(const std::string &path) {
  // Access 0 is enough to ask for the name, and FILE_FLAG_BACKUP_SEMANTICS is needed to open a
  // folder.
  HANDLE handle = CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return "";
  wchar_t name[32768];
  DWORD n = GetFinalPathNameByHandleW(handle, name, 32768, 0);
  CloseHandle(handle);
  if (n == 0 || n >= 32768) return "";
  std::wstring text(name, n);
  // The UNC form is tested first because it also begins with the shorter prefix:
  // \\?\UNC\host\share becomes \\host\share, while \\?\C:\dir becomes C:\dir.
  if (text.rfind(L"\\\\?\\UNC\\", 0) == 0) return "\\\\" + narrow(text.substr(8));
  if (text.rfind(L"\\\\?\\", 0) == 0) return narrow(text.substr(4));
  return narrow(text);
}

bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Through the runtime, which keeps its own copy of the environment in step with
// the system's (the library reads the system's).
bool get_env(const std::string &name, std::string *value) {
  const wchar_t *text = _wgetenv(wide(name).c_str());
  if (text) *value = narrow(text);
  return text != nullptr;
}

void set_env(const std::string &name, const char *value) {
  // An empty value removes a variable here; the library treats the two alike.
  _wputenv_s(wide(name).c_str(), value ? wide(value).c_str() : L"");
}

std::string current_dir() {
  wchar_t *here = _wgetcwd(nullptr, 0);
  std::string result = here ? narrow(here) : "C:\\";
  free(here);
  return result;
}

bool change_dir(const std::string &path) { return _wchdir(wide(path).c_str()) == 0; }

unsigned long host_process_id() { return (unsigned long)GetCurrentProcessId(); }

// The count wraps to 0 after about 49.7 days.
uint32_t host_ticks() { return (uint32_t)GetTickCount(); }
