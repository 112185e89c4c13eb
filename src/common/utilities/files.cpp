// File-system operations: classification, folder chains, sorted listings,
// tree removal that never follows a link, whole-file reads and writes,
// content-aware copies and the rename that publishes a result.
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "platform.h"

// Attribute word of the path itself; SYS_ATTR_INVALID when it does not exist
// or cannot be asked about.
static uint32_t attributes(const char *path) { return sys_attributes(path); }

// Opens regular files only: a folder, FIFO or device gives null, so the readers below fail at once
// instead of waiting for bytes.
FILE *orv_fopen(const char *path, const char *mode) { return sys_fopen(path, mode); }

// Gives -1 when anything already stands at the path. The result is a system handle for
// orv_write_all and orv_close_file, not a stream.
OrvFile orv_create_new(const char *path) { return sys_create_new(path); }

int orv_write_all(OrvFile file, const void *data, size_t size) { return sys_write_all(file, data, size); }

int orv_close_file(OrvFile file) { return sys_close_file(file); }

// Returns 0 only when all `size` bytes were read; reaching the end of the file earlier is a
// failure.
int orv_read_at(FILE *file, OrvU64 offset, void *buffer, size_t size) {
  return sys_read_at(file, offset, buffer, size);
}

int orv_stream_size(FILE *file, OrvU64 *size) { return sys_stream_size(file, size); }

// Returns the number of bytes moved, which may be less than `size` and is 0 on Windows; the caller
// carries over the rest, from `offset` plus the result.
OrvU64 orv_copy_range(FILE *from, OrvU64 offset, OrvFile to, OrvU64 size) {
  return sys_copy_range(from, offset, to, size);
}

void orv_read_sequential(FILE *file) { sys_read_sequential(file); }

// Asks about the entry itself, so a dangling link exists.
int orv_path_exists(const char *path) { return attributes(path) != SYS_ATTR_INVALID; }

// The invalid word has the folder bit set, so a missing path is not a file.
int orv_is_file(const char *path) { return (attributes(path) & SYS_ATTR_FOLDER) == 0; }

int orv_is_dir(const char *path) {
  uint32_t word = attributes(path);
  return word != SYS_ATTR_INVALID && (word & SYS_ATTR_FOLDER) != 0;
}

int orv_is_link(const char *path) {
  uint32_t word = attributes(path);
  return word != SYS_ATTR_INVALID && (word & SYS_ATTR_LINK) != 0;
}

static int mkdir_one(const char *path) { return sys_mkdir(path) == SYS_OK ? 0 : 1; }

// Climbs to the nearest existing folder and makes the missing ones on the way back: with only "a"
// present, "a/b/c" makes "a/b", then "a/b/c". A path that is its own parent ends the climb as a
// failure, since it was just found not to be a folder.
int orv_mkdirs(const char *path) {
  if (orv_is_dir(path)) return 0;
  char *parent = orv_dirname(path);
  bool root = strcmp(parent, path) == 0;
  int failed = root || orv_mkdirs(parent);
  free(parent);
  if (failed) return 1;
  if (mkdir_one(path) == 0) return 0;
  return orv_is_dir(path) ? 0 : 1;  // someone else made it meanwhile
}

// Unlike orv_mkdirs, fails when the path already exists, so success means that this call made the
// folder.
int orv_mkdir_new(const char *path) {
  int code = sys_mkdir(path);
  if (code == SYS_NOT_FOUND) {
    char *parent = orv_dirname(path);
    if (orv_mkdirs(parent) == 0) code = sys_mkdir(path);
    free(parent);
  }
  return code == SYS_OK ? 0 : 1;
}

static int compare_names(const void *a, const void *b) {
  return strcmp(*(char *const *)a, *(char *const *)b);  // strcmp compares bytes as unsigned
}

// On success the caller owns the list and its names, sorted by bytes; an empty folder gives null
// and 0. On failure neither output is set.
int orv_list_dir(const char *path, char ***names, size_t *count) {
  SysDir *dir = sys_open_dir(path);
  if (!dir) return 1;
  char **list = nullptr;
  size_t n = 0, capacity = 0;
  const char *name;
  int step;
  while ((step = sys_next_name(dir, &name)) > 0) {
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    if (n == capacity) {
      capacity = capacity ? capacity * 2 : 32;
      list = (char **)orv_realloc(list, capacity * sizeof *list);
    }
    // The text belongs to the open listing, and the next step may overwrite or free it.
    list[n++] = orv_strdup(name);
  }
  sys_close_dir(dir);
  // An error partway drops the names gathered so far, so a partial list never passes for the whole
  // folder.
  if (step < 0) {
    orv_free_strings(list, n);
    return 1;
  }
  if (n >= 2) qsort(list, n, sizeof *list, compare_names);
  if (n == 0) {
    free(list);
    list = nullptr;
  }
  *names = list;
  *count = n;
  return 0;
}

// Through descriptors where the host has them, so that a link swapped in
// while the walk runs is removed as itself and never followed.
int orv_remove_tree(const char *path) { return sys_remove_tree(path, nullptr, nullptr); }

// The caller frees the result. The closing null byte is not counted in `size`, which is set only
// on success.
char *orv_read_file(const char *path, size_t *size) {
  FILE *file = orv_fopen(path, "rb");
  if (!file) return nullptr;
  size_t capacity = 8192, used = 0;
  char *data = (char *)orv_alloc(capacity + 1);
  for (;;) {
    size_t got = fread(data + used, 1, capacity - used, file);
    used += got;
    // A short read means the end or an error. A file of exactly 8192 bytes fills the first buffer,
    // which doubles to 16384; the next read gets 0 bytes and ends the loop.
    if (used < capacity) break;
    if (capacity & ~(SIZE_MAX >> 1)) {  // doubling would pass the address range
      free(data);
      fclose(file);
      return nullptr;
    }
    capacity *= 2;
    data = (char *)orv_realloc(data, capacity + 1);
  }
  bool failed = ferror(file) != 0;
  fclose(file);
  if (failed) {
    free(data);
    return nullptr;
  }
  data[used] = '\0';
  *size = used;
  return data;
}

int orv_write_file(const char *path, const void *data, size_t size) {
  FILE *file = orv_fopen(path, "wb");
  if (!file) return 1;
  size_t written = size ? fwrite(data, 1, size, file) : 0;
  // Buffered bytes may reach the system only here, so a failed close is a failed write.
  int closed = fclose(file);
  return written != size || closed != 0 ? 1 : 0;
}

int orv_write_changed(const char *path, const void *data, size_t size) {
  size_t current_size;
  char *current = orv_read_file(path, &current_size);
  // `current_size` has a value only when `current` is not null, so the order of these tests
  // matters.
  bool equal = current && current_size == size && (size == 0 || memcmp(current, data, size) == 0);
  free(current);
  // Equal content is left alone, time stamps included.
  if (equal) return 0;
  return orv_write_file(path, data, size);
}

static const size_t chunk = 65536;

// Whether two streams hold the same bytes, read to their ends without an error.
static bool same_content(FILE *a, FILE *b, char *one, char *two) {
  for (;;) {
    size_t n = fread(one, 1, chunk, a);
    size_t m = fread(two, 1, chunk, b);
    // With 70000 bytes against 65536, the first round matches and the second reads 4464 against 0.
    if (n != m || memcmp(one, two, n) != 0) return false;
    if (n == 0) return !ferror(a) && !ferror(b);
  }
}

int orv_copy_file(const char *src, const char *dst) {
  FILE *in = orv_fopen(src, "rb");
  if (!in) return 1;
  char *one = (char *)orv_alloc(chunk);
  char *two = (char *)orv_alloc(chunk);
  FILE *existing = orv_fopen(dst, "rb");
  if (existing) {
    bool equal = same_content(in, existing, one, two);
    fclose(existing);
    if (equal) {
      fclose(in);
      free(one);
      free(two);
      return 0;
    }
    // The comparison has moved the source forward; the copy must start at its first byte.
    rewind(in);
  }
  free(two);
  FILE *out = orv_fopen(dst, "wb");
  if (!out) {
    fclose(in);
    free(one);
    return 1;
  }
  bool short_write = false;
  for (;;) {
    size_t n = fread(one, 1, chunk, in);
    if (n == 0) break;
    if (fwrite(one, 1, n, out) != n) {
      short_write = true;
      break;
    }
  }
  bool read_error = ferror(in) != 0;
  fclose(in);
  int closed = fclose(out);
  free(one);
  return short_write || read_error || closed != 0 ? 1 : 0;
}

// Depth starts at 0, so 128 is still copied and 129 refused.
static const int copy_depth_limit = 128;

static int copy_tree(const char *src, const char *dst, int depth) {
  // Checked at every level, before orv_is_dir, which also accepts a link to a folder and would let
  // the walk follow it.
  if (depth > copy_depth_limit || orv_is_link(src) || orv_is_link(dst))
    return orv_error("invalid copy tree: %s", src);
  if (!orv_is_dir(src)) return orv_copy_file(src, dst);
  // An existing folder is accepted, so the copy merges into it and entries found only there stay.
  if (orv_mkdirs(dst) != 0) return 1;
  char **names;
  size_t count;
  if (orv_list_dir(src, &names, &count) != 0) return 1;
  int result = 0;
  for (size_t i = 0; i < count && result == 0; i++) {
    char *from = orv_path_join(src, names[i]);
    char *to = orv_path_join(dst, names[i]);
    result = copy_tree(from, to, depth + 1);
    free(from);
    free(to);
  }
  orv_free_strings(names, count);
  return result;
}

// With "a" copied to "a/b", the new "b" would show up in the listing of "a" and be copied into
// itself, down to the depth limit.
int orv_copy_tree(const char *src, const char *dst) {
  if (orv_path_within(dst, src)) return orv_error("copy destination is inside source: %s", dst);
  return copy_tree(src, dst, 0);
}

// A file takes the place of a file at `dst`; a folder moves only to a free name.
int orv_replace(const char *src, const char *dst) { return sys_replace(src, dst); }

// On Linux each read bit brings its execute bit: 0640 becomes 0750.
int orv_make_executable(const char *path) { return sys_make_executable(path); }

// A missing path and a folder give 0, just as an empty file does.
OrvU64 orv_file_size(const char *path) { return sys_file_size(path); }

OrvU64 orv_free_space(const char *path) { return sys_free_space(path); }
