// CreateFileW, WriteFile and CloseHandle: the least a Windows program can call.
#include <windows.h>

#include <string>

#include "floor.h"

static std::wstring wide(const char *path) {
  // The length -1 makes the count include the terminator, which the resize below drops. Invalid
  // UTF-8 gives 0 and so an empty string, which both callers treat as failure.
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring out((size_t)n, L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, &out[0], n);
  out.resize((size_t)n - 1);
  for (wchar_t &c : out)
    if (c == L'/') c = L'\\';
  return out;
}

bool floor_folder(const char *path) {
  std::wstring w = wide(path);
  return !w.empty() && CreateDirectoryW(w.c_str(), nullptr);
}

bool floor_file(const char *path, const unsigned char *block, size_t block_size, unsigned long long size) {
  std::wstring w = wide(path);
  if (w.empty()) return false;
  // CREATE_NEW fails when the file already exists, as the header requires.
  HANDLE file = CreateFileW(w.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  while (ok && size > 0) {
    // The last piece may be short: 2.5 MiB from a 1 MiB block goes out as 1, 1 and 0.5 MiB.
    DWORD take = size < block_size ? (DWORD)size : (DWORD)block_size;
    DWORD done = 0;
    ok = WriteFile(file, block, take, &done, nullptr) && done == take;
    size -= take;
  }
  // CloseHandle comes first so that the handle is closed after a failed write too.
  return CloseHandle(file) && ok;
}
