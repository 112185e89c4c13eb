// Console hook (Windows): a program started without usable standard streams
// writes to its parent's console; and the command line as UTF-8.
#include <windows.h>

#include <io.h>
#include <shellapi.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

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

// One argument as UTF-8; an unpaired surrogate keeps its own three-byte form,
// which is not valid UTF-8, so that a name Windows can hold but UTF-8 cannot
// fails as a path instead of turning silently into some other name.
static char *argument_text(const wchar_t *wide) {
  size_t units = wcslen(wide);
  char *text = (char *)orv_alloc(units * 3 + 1);
  char *out = text;
  for (size_t i = 0; i < units; i++) {
    uint32_t c = wide[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units && wide[i + 1] >= 0xDC00 && wide[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t)(wide[++i] - 0xDC00);
    if (c < 0x80) {
      *out++ = (char)c;
    } else if (c < 0x800) {
      *out++ = (char)(0xC0 | (c >> 6));
      *out++ = (char)(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *out++ = (char)(0xE0 | (c >> 12));
      *out++ = (char)(0x80 | ((c >> 6) & 0x3F));
      *out++ = (char)(0x80 | (c & 0x3F));
    } else {
      *out++ = (char)(0xF0 | (c >> 18));
      *out++ = (char)(0x80 | ((c >> 12) & 0x3F));
      *out++ = (char)(0x80 | ((c >> 6) & 0x3F));
      *out++ = (char)(0x80 | (c & 0x3F));
    }
  }
  *out = '\0';
  return text;
}

// The runtime hands main its arguments in the ANSI code page; the wide command
// line holds them as typed. The array lives as long as the process.
void orv_tool_arguments(int *argc, char ***argv) {
  int count = 0;
  wchar_t **wide_args = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide_args) return;
  char **args = (char **)orv_alloc(((size_t)count + 1) * sizeof *args);
  for (int i = 0; i < count; i++) args[i] = argument_text(wide_args[i]);
  args[count] = nullptr;
  LocalFree(wide_args);
  *argc = count;
  *argv = args;
}
