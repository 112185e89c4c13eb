// Console hook (Windows): a program started without usable standard streams
// writes to its parent's console; and the command line as UTF-8.
#include <io.h>
#include <shellapi.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "common.h"
#include "win32.h"

void orv_tool_console(void) {
  // Fails when this process has a console of its own, or the parent has none.
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  if (_fileno(stdout) < 0) freopen("CONOUT$", "w", stdout);
  if (_fileno(stderr) < 0) freopen("CONOUT$", "w", stderr);
}

// A console answers GetConsoleMode; a pipe, a file or the null device does not.
int orv_is_terminal(FILE *stream) {
  int fd = _fileno(stream);
  if (fd < 0) return 0;
  HANDLE handle = (HANDLE)_get_osfhandle(fd);
  DWORD mode = 0;
  return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) ? 1 : 0;
}

// The runtime hands main its arguments in the ANSI code page; the wide command
// line holds them as typed. The array lives as long as the process.
void orv_tool_arguments(int *argc, char ***argv) {
  int count = 0;
  wchar_t **wide_args = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide_args) return;
  char **args = (char **)orv_alloc(((size_t)count + 1) * sizeof *args);
  for (int i = 0; i < count; i++) args[i] = utf8_text(wide_args[i]);
  args[count] = nullptr;
  LocalFree(wide_args);
  *argc = count;
  *argv = args;
}
