// UTF-8 paths for standard C++ file-system calls in the test helpers.
#pragma once

#include <filesystem>
#include <string>

// The path named by UTF-8 text; long absolute paths get the form that lifts
// the old length limit where there is one. Throws for text the host cannot
// name (not UTF-8 on Windows): callers catch and answer "no such path".
std::filesystem::path path_of(const std::string &text);
std::string text_of(const std::filesystem::path &path);
