// Test helpers for checking what an extraction left on disk.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Every entry below `root`, by path relative to it ("a/b"); folders map to "/",
// files to their bytes, symbolic links to "->" and their target.
std::map<std::string, std::string> read_tree(const std::string &root);

// Names directly inside `folder` that begin with `prefix`.
std::vector<std::string> entries_starting_with(const std::string &folder, const std::string &prefix);

// SHA-256 of `data` as 64 lower-case hexadecimal digits.
std::string sha256_hex(const std::string &data);

// Bytes as lower-case hexadecimal digits, first byte first.
std::string hex(const std::vector<uint8_t> &bytes);
