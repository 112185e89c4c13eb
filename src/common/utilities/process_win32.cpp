// System side of child processes (Windows): CreateProcessW with an explicit
// list of the handles the child inherits, the output pipe and the null device,
// the performance counter and the processor count.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "platform.h"
#include "utilities_internal.h"
#include "win32.h"

// Seconds from an arbitrary start, so only differences between two calls mean anything, as in
// tick_due. A count of 25,000,000 at a frequency of 10,000,000 gives 2.5. Changes to the wall
// clock do not affect it.
double sys_seconds(void) {
  LARGE_INTEGER counter, frequency;
  QueryPerformanceCounter(&counter);
  QueryPerformanceFrequency(&frequency);
  return (double)counter.QuadPart / (double)frequency.QuadPart;
}

unsigned sys_cpu_count(void) {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors ? (unsigned)info.dwNumberOfProcessors : 1;
}

// Large pages need a privilege that a program of a normal user does not hold.
void sys_advise_large(void *, size_t) {}

// Appends one argument quoted so that the child's splitter gives it back as it is.
static size_t quote(char *out, const char *arg) {
  // The outer quotes are written even when not needed, so an argument with spaces stays whole and
  // an empty one still arrives, as "".
  size_t n = 0;
  out[n++] = '"';
  for (const char *p = arg;;) {
    // Backslashes are special to the splitter only in a run that ends at a quote, so each run is
    // counted first and written once the character after it is known.
    size_t backslashes = 0;
    while (*p == '\\') {
      backslashes++;
      p++;
    }
    if (*p == '\0') {
      // Doubled, so that the closing quote stays a quote.
      for (size_t i = 0; i < 2 * backslashes; i++) out[n++] = '\\';
      break;
    }
    if (*p == '"') {
      // Twice the run plus one: the pairs come back as the backslashes, and the odd one makes the
      // quote literal. One backslash before a quote becomes three, then the quote.
      for (size_t i = 0; i < 2 * backslashes + 1; i++) out[n++] = '\\';
    } else {
      for (size_t i = 0; i < backslashes; i++) out[n++] = '\\';
    }
    out[n++] = *p++;
  }
  out[n++] = '"';
  return n;
}

// Joins argv into one new UTF-8 string, which the caller frees. Quoting byte by byte is sound
// because no byte of a multibyte UTF-8 character equals a quote or a backslash.
char *command_line(const char *const *argv) {
  size_t capacity = 1;
  // Worst case: every character is doubled, plus two quotes and a space. The initial 1 is for the
  // terminator.
  for (const char *const *arg = argv; *arg; arg++) capacity += 2 * strlen(*arg) + 4;
  char *text = (char *)orv_alloc(capacity);
  size_t n = 0;
  for (const char *const *arg = argv; *arg; arg++) {
    if (arg != argv) text[n++] = ' ';
    n += quote(text + n, *arg);
  }
  text[n] = '\0';
  return text;
}

static bool home_entry(const wchar_t *entry) {
  // The equals sign is part of each prefix, so HOMEDRIVE= and HOMEPATH= do not match and stay in
  // the block.
  static const wchar_t *const names[] = {L"HOME=", L"USERPROFILE=", L"XDG_CONFIG_HOME="};
  for (const wchar_t *name : names)
    if (_wcsnicmp(entry, name, wcslen(name)) == 0) return true;
  return false;
}

static size_t append(wchar_t *block, size_t at, const wchar_t *text) {
  size_t n = wcslen(text);
  memcpy(block + at, text, n * sizeof(wchar_t));
  return at + n;
}

// Builds a new block of null-terminated entries closed by an empty one; the caller frees it. Null
// means the block could not be built, which sys_spawn treats as a failed start.
wchar_t *child_environment(const char *home) {
  wchar_t *caller = GetEnvironmentStringsW();
  if (!caller) return nullptr;
  wchar_t *value = wide_text(home);
  if (!value) {
    FreeEnvironmentStringsW(caller);
    return nullptr;
  }
  size_t caller_units = 0;
  while (caller[caller_units]) caller_units += wcslen(caller + caller_units) + 1;
  caller_units++;  // the closing empty entry
  size_t home_units = wcslen(value);
  // In bytes, with two per wide character: all of the caller's entries, home twice, and 64 for the
  // two names and the terminators, which need 40.
  wchar_t *block = (wchar_t *)orv_alloc(64 + 2 * caller_units + 4 * home_units);
  size_t at = 0;
  for (const wchar_t *entry = caller; *entry; entry += wcslen(entry) + 1) {
    if (home_entry(entry)) continue;
    at = append(block, at, entry);
    block[at++] = 0;
  }
  at = append(block, at, L"HOME=");
  at = append(block, at, value);
  block[at++] = 0;
  at = append(block, at, L"USERPROFILE=");
  at = append(block, at, value);
  block[at++] = 0;
  block[at] = 0;
  free(value);
  FreeEnvironmentStringsW(caller);
  return block;
}

// The child inherits exactly these two handles: its input and its one output.
struct Inheritance {
  // The attribute list keeps a pointer to this array, not a copy, so the structure must stay in
  // place until the process is created and the list deleted.
  HANDLE handles[2];
  LPPROC_THREAD_ATTRIBUTE_LIST list;
};

static bool limit_inheritance(Inheritance *inheritance, HANDLE input, HANDLE output) {
  inheritance->handles[0] = input;
  inheritance->handles[1] = output;
  SIZE_T size = 0;
  // This first call is expected to fail; it only reports the size the list needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  inheritance->list = (LPPROC_THREAD_ATTRIBUTE_LIST)orv_alloc(size);
  if (!InitializeProcThreadAttributeList(inheritance->list, 1, 0, &size)) {
    free(inheritance->list);
    inheritance->list = nullptr;
    return false;
  }
  if (!UpdateProcThreadAttribute(inheritance->list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                 inheritance->handles, sizeof inheritance->handles, nullptr, nullptr)) {
    DeleteProcThreadAttributeList(inheritance->list);
    free(inheritance->list);
    inheritance->list = nullptr;
    return false;
  }
  return true;
}

int sys_spawn(const char *const *argv, const char *cwd, const char *home, SysChild *child) {
  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
  HANDLE read_end, write_end;
  if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) return 1;
  // The pipe was created with both ends inheritable; the read end is for the parent alone.
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                             OPEN_EXISTING, 0, nullptr);
  Inheritance inheritance = {};
  if (input == INVALID_HANDLE_VALUE || !limit_inheritance(&inheritance, input, write_end)) {
    if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
    CloseHandle(read_end);
    CloseHandle(write_end);
    return 1;
  }

  char *line = command_line(argv);
  // CreateProcessW may write into its command line, so it gets a buffer of its own.
  wchar_t *command = wide_text(line);
  free(line);
  wchar_t *folder = cwd ? wide_text(cwd) : nullptr;
  wchar_t *environment = home ? child_environment(home) : nullptr;
  STARTUPINFOEXW start = {};
  start.StartupInfo.cb = sizeof start;
  start.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  start.StartupInfo.hStdInput = input;
  start.StartupInfo.hStdOutput = write_end;
  start.StartupInfo.hStdError = write_end;
  start.lpAttributeList = inheritance.list;
  PROCESS_INFORMATION process = {};
  const DWORD flags = CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
  // A null folder or environment would silently mean the caller's own, so a failed conversion has
  // to stop the start here.
  bool started = command && (!cwd || folder) && (!home || environment) &&
                 CreateProcessW(nullptr, command, nullptr, nullptr, TRUE, flags, environment, folder,
                                &start.StartupInfo, &process);
  DeleteProcThreadAttributeList(inheritance.list);
  free(inheritance.list);
  CloseHandle(input);
  free(command);
  free(folder);
  free(environment);
  // Only the child holds the write end now, so that the pipe ends when it does.
  CloseHandle(write_end);
  if (!started) {
    CloseHandle(read_end);
    return 127;
  }
  // The process handle stays open for sys_wait_child, which closes it.
  CloseHandle(process.hThread);
  child->process = (intptr_t)process.hProcess;
  child->output = (intptr_t)read_end;
  return 0;
}

int sys_wait_readable(intptr_t output, int milliseconds) {
  DWORD waiting = 0;
  if (!PeekNamedPipe((HANDLE)output, nullptr, 0, nullptr, &waiting, nullptr))
    return GetLastError() == ERROR_BROKEN_PIPE ? 1 : -1;  // the end: the read reports it
  if (waiting) return 1;
  // The pipe is not looked at again after the sleep: data that arrives meanwhile is found by the
  // next call, which orv_run_ticking makes after checking its tick.
  Sleep((DWORD)milliseconds);
  return 0;
}

long sys_read(intptr_t output, void *buffer, size_t size) {
  DWORD got = 0;
  if (!ReadFile((HANDLE)output, buffer, (DWORD)size, &got, nullptr))
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
  return (long)got;
}

void sys_close(intptr_t output) { CloseHandle((HANDLE)output); }

// Closes the handle, so it may be called only once per child. The exit code passes through
// unchanged as a signed number: 0xC0000005 comes back as -1073741819.
int sys_wait_child(intptr_t process) {
  HANDLE handle = (HANDLE)process;
  WaitForSingleObject(handle, INFINITE);
  DWORD code = 1;
  int status = GetExitCodeProcess(handle, &code) ? (int)code : 1;
  CloseHandle(handle);
  return status;
}
