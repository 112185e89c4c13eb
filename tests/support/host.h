// UTF-8 paths for standard C++ file-system calls in the test helpers.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

// The path named by UTF-8 text; long absolute paths get the form that lifts
// the old length limit where there is one. Throws for text the host cannot
// name (not UTF-8 on Windows): callers catch and answer "no such path".
std::filesystem::path path_of(const std::string &text);
std::string text_of(const std::filesystem::path &path);

// One entry of a folder listing; kind is 'd' (folder), 'l' (link) or 'f'.
struct HostEntry {
  std::string name;
  char kind;
};
// The entries of `folder` without "." and "..", in no particular order; empty
// when it cannot be listed.
std::vector<HostEntry> list_folder(const std::string &folder);
