// The two system calls the write floor needs, one source per system.
#pragma once

#include <cstddef>

// Makes one folder; false when it cannot.
bool floor_folder(const char *path);
// Creates `path`, which must not exist, and writes `size` bytes of `block`
// (`block_size` bytes, repeated) into it; false when any step fails.
bool floor_file(const char *path, const unsigned char *block, size_t block_size, unsigned long long size);
