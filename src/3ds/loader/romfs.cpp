// RomFS extraction: the application's read-only file system written out as
// ordinary folders and files below "<stage>/romfs".
//
// Nothing in the image is trusted. Both metadata tables are read whole and
// scanned once to mark where records start; every link must then land on a
// marked, not yet reached record, so each record is reached exactly once and
// cycles and shared records are refused in constant time per link.
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "internal.h"

static const uint32_t NONE = 0xFFFFFFFF;
static const uint32_t TABLE_LIMIT = 0x1000000;
static const size_t DIR_HEAD = 24;
static const size_t FILE_HEAD = 32;
static const uint32_t NAME_LIMIT = 510;
static const int DEPTH_LIMIT = 64;
static const size_t PATH_LIMIT = 3500;
static const size_t NAME_BUFFER = 1024;

// Marks, one per 4 bytes of a table: 0 where no record starts, then these.
static const uint8_t UNREACHED = 1;
static const uint8_t REACHED = 2;

struct RomFs {
  CtrReader *r;
  CtrSpan data;
  uint8_t *dirs;
  uint8_t *files;
  uint8_t *dir_marks;
  uint8_t *file_marks;
  size_t dir_size;
  size_t file_size;
  size_t dir_count;
  size_t file_count;
  size_t visited_dirs;
  size_t visited_files;
};

static bool format(CtrReader *r, const char *message) {
  return ctr_fail(r, ORV_CTR_EXTRACT_FORMAT, "%s", message);
}

static bool table_scan(RomFs *fs, bool directory) {
  const uint8_t *table = directory ? fs->dirs : fs->files;
  uint8_t *marks = directory ? fs->dir_marks : fs->file_marks;
  const size_t size = directory ? fs->dir_size : fs->file_size;
  const size_t head = directory ? DIR_HEAD : FILE_HEAD;
  size_t count = 0;
  for (size_t at = 0; at < size;) {
    if (size - at < head) return format(fs->r, "truncated RomFS metadata record");
    uint32_t name = ctr_le32(table + at + head - 4);
    if (name > NAME_LIMIT || name % 2 != 0) return format(fs->r, "invalid RomFS metadata name length");
    size_t rounded = ((size_t)name + 3) & ~(size_t)3;
    if (rounded > size - at - head) return format(fs->r, "invalid RomFS metadata name length");
    marks[at / 4] = UNREACHED;
    count++;
    at += head + rounded;
  }
  if (directory)
    fs->dir_count = count;
  else
    fs->file_count = count;
  return true;
}

// The record at `offset` if it starts there and was not reached before; it is
// marked reached. Gives null otherwise, without recording anything.
static const uint8_t *entry(RomFs *fs, uint32_t offset, bool directory) {
  uint8_t *marks = directory ? fs->dir_marks : fs->file_marks;
  size_t size = directory ? fs->dir_size : fs->file_size;
  if (offset % 4 != 0 || offset >= size || marks[offset / 4] != UNREACHED) return nullptr;
  marks[offset / 4] = REACHED;
  if (directory) {
    fs->visited_dirs++;
    return fs->dirs + offset;
  }
  fs->visited_files++;
  return fs->files + offset;
}

static void put_utf8(char *out, size_t *n, uint32_t cp) {
  if (cp < 0x80) {
    out[(*n)++] = (char)cp;
  } else if (cp < 0x800) {
    out[(*n)++] = (char)(0xC0 | (cp >> 6));
    out[(*n)++] = (char)(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out[(*n)++] = (char)(0xE0 | (cp >> 12));
    out[(*n)++] = (char)(0x80 | ((cp >> 6) & 0x3F));
    out[(*n)++] = (char)(0x80 | (cp & 0x3F));
  } else {
    out[(*n)++] = (char)(0xF0 | (cp >> 18));
    out[(*n)++] = (char)(0x80 | ((cp >> 12) & 0x3F));
    out[(*n)++] = (char)(0x80 | ((cp >> 6) & 0x3F));
    out[(*n)++] = (char)(0x80 | (cp & 0x3F));
  }
}

// UTF-16LE to a safe path component. At most 255 units of 3 bytes each, so
// the result always fits the buffer.
static bool utf8_name(const uint8_t *p, uint32_t bytes, char name[NAME_BUFFER]) {
  if (bytes < 2 || bytes > NAME_LIMIT || bytes % 2 != 0) return false;
  size_t n = 0;
  for (uint32_t i = 0; i < bytes; i += 2) {
    uint32_t unit = ctr_le16(p + i);
    if (unit == 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (bytes - i < 4) return false;
      uint32_t low = ctr_le16(p + i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    put_utf8(name, &n, unit);
  }
  name[n] = '\0';
  return ctr_name(name);
}

static bool copy_file(RomFs *fs, const uint8_t *file, const char *path, const char *name) {
  uint64_t offset = ctr_le64(file + 0x08);
  uint64_t size = ctr_le64(file + 0x10);
  if (!ctr_fits(fs->data.size, offset, size)) return format(fs->r, "RomFS file data exceeds section");
  char *target = orv_path_join(path, name);
  bool ok = ctr_copy(fs->r, CtrSpan{fs->data.offset + offset, size}, target, nullptr);
  free(target);
  return ok;
}

static bool walk(RomFs *fs, uint32_t offset, uint32_t parent, const char *path, int depth, uint32_t *next) {
  if (depth > DEPTH_LIMIT || strlen(path) > PATH_LIMIT)
    return ctr_fail(fs->r, ORV_CTR_EXTRACT_LIMIT, "RomFS exceeds depth/path limit");
  const uint8_t *dir = entry(fs, offset, true);
  if (!dir) return format(fs->r, "invalid, repeated or cyclic RomFS metadata link");
  uint32_t up = ctr_le32(dir);
  bool root = depth == 0;
  if (root ? (up != 0 && up != NONE) : up != parent) return format(fs->r, "RomFS parent link mismatch");
  *next = ctr_le32(dir + 0x04);
  if (root && (*next != NONE || ctr_le32(dir + 0x14) != 0)) return format(fs->r, "invalid RomFS root");

  char name[NAME_BUFFER];
  for (uint32_t link = ctr_le32(dir + 0x0C); link != NONE;) {
    const uint8_t *file = entry(fs, link, false);
    if (!file) return format(fs->r, "invalid, repeated or cyclic RomFS metadata link");
    if (ctr_le32(file) != offset || !utf8_name(file + FILE_HEAD, ctr_le32(file + 0x1C), name))
      return format(fs->r, "invalid RomFS file parent/name");
    if (!copy_file(fs, file, path, name)) return false;
    link = ctr_le32(file + 0x04);
  }

  // A child's sibling link is read by its own walk, so it is checked only
  // once the subtree before it is done.
  for (uint32_t link = ctr_le32(dir + 0x08); link != NONE;) {
    if (link % 4 != 0 || link >= fs->dir_size || fs->dir_marks[link / 4] != UNREACHED)
      return format(fs->r, "invalid or cyclic RomFS directory link");
    const uint8_t *child = fs->dirs + link;
    if (!utf8_name(child + DIR_HEAD, ctr_le32(child + 0x14), name))
      return format(fs->r, "unsafe RomFS directory name");
    char *sub = orv_path_join(path, name);
    uint32_t sibling = NONE;
    bool ok = ctr_directory(fs->r, sub) && walk(fs, link, offset, sub, depth + 1, &sibling);
    free(sub);
    if (!ok) return false;
    link = sibling;
  }
  return true;
}

// Four tables in header order: directory hash, directory metadata, file hash,
// file metadata; each {offset, length} relative to level 3.
static bool check_tables(CtrReader *r, const uint8_t *header, uint32_t data_offset) {
  uint32_t offset[4], length[4];
  for (int i = 0; i < 4; i++) {
    offset[i] = ctr_le32(header + 0x04 + 8 * i);
    length[i] = ctr_le32(header + 0x08 + 8 * i);
    if (offset[i] % 4 != 0 || length[i] % 4 != 0 || (length[i] != 0 && offset[i] < 0x28) ||
        offset[i] > data_offset || length[i] > data_offset - offset[i])
      return format(r, "invalid RomFS metadata table range");
    for (int j = 0; j < i; j++) {
      if (length[i] == 0 || length[j] == 0) continue;
      if ((uint64_t)offset[i] < (uint64_t)offset[j] + length[j] &&
          (uint64_t)offset[j] < (uint64_t)offset[i] + length[i])
        return format(r, "overlapping RomFS metadata tables");
    }
  }
  return true;
}

// Level 3: its header, both metadata tables and the walk from the root.
static bool extract_level3(RomFs *fs, CtrSpan level3, const char *root) {
  CtrReader *r = fs->r;
  uint8_t header[0x28];
  if (!ctr_read(r, level3, 0, header, sizeof header)) return false;
  if (ctr_le32(header) != 0x28) return format(r, "invalid RomFS level 3 header");
  uint32_t data_offset = ctr_le32(header + 0x24);
  if (data_offset < 0x28 || data_offset > level3.size) return format(r, "invalid RomFS data offset");
  if (!check_tables(r, header, data_offset)) return false;

  uint32_t dir_offset = ctr_le32(header + 0x0C), dir_size = ctr_le32(header + 0x10);
  uint32_t file_offset = ctr_le32(header + 0x1C), file_size = ctr_le32(header + 0x20);
  if (dir_size < DIR_HEAD || dir_size > TABLE_LIMIT || file_size > TABLE_LIMIT)
    return ctr_fail(r, ORV_CTR_EXTRACT_LIMIT, "RomFS metadata exceeds limit or has no root");

  fs->dir_size = dir_size;
  fs->file_size = file_size;
  fs->dirs = (uint8_t *)ctr_alloc(r, dir_size, false);
  fs->files = (uint8_t *)ctr_alloc(r, file_size ? file_size : 1, false);
  fs->dir_marks = (uint8_t *)ctr_alloc(r, dir_size / 4, true);
  fs->file_marks = (uint8_t *)ctr_alloc(r, file_size / 4 + 1, true);
  if (!fs->dirs || !fs->files || !fs->dir_marks || !fs->file_marks)
    return ctr_fail(r, ORV_CTR_EXTRACT_LIMIT, "out of memory");
  if (!ctr_read(r, level3, dir_offset, fs->dirs, dir_size) ||
      !ctr_read(r, level3, file_offset, fs->files, file_size))
    return false;
  if (!table_scan(fs, true) || !table_scan(fs, false)) return false;
  fs->data = CtrSpan{level3.offset + data_offset, level3.size - data_offset};

  uint32_t next = NONE;
  if (!ctr_directory(r, root) || !walk(fs, 0, 0, root, 0, &next)) return false;
  if (fs->visited_dirs != fs->dir_count || fs->visited_files != fs->file_count)
    return format(r, "unreachable RomFS metadata entries");
  return true;
}

static bool run_walk(CtrReader *r, CtrSpan rom, bool ivfc, const char *root) {
  RomFs fs;
  memset(&fs, 0, sizeof fs);
  fs.r = r;
  CtrSpan level3 = rom;
  bool ok = !ivfc || ctr_ivfc_level3(r, rom, &level3);
  if (ok) {
    // Files are filled on workers while the walk goes on creating the next;
    // an inspection creates nothing to fill. A caller that walks many RomFS
    // brings its own workers, and waits for them before it closes the input.
    CtrOutputs *own = nullptr;
    if (!r->outputs && !ctr_inspecting(r)) r->outputs = own = ctr_outputs_begin(r);
    ok = extract_level3(&fs, level3, root);
    if (own) {
      r->outputs = nullptr;
      ok = ctr_outputs_end(r, own) && ok;
    }
  }
  free(fs.dirs);
  free(fs.files);
  free(fs.dir_marks);
  free(fs.file_marks);
  return ok;
}

static bool walk_below(CtrReader *r, CtrSpan rom, bool ivfc, const char *stage) {
  char *root = orv_path_join(stage, "romfs");
  bool ok = run_walk(r, rom, ivfc, root);
  free(root);
  return ok;
}

bool ctr_romfs_extract(CtrReader *r, CtrSpan rom, const char *stage) {
  return walk_below(r, rom, true, stage);
}

bool ctr_romfs_level3(CtrReader *r, CtrSpan level3, const char *stage) {
  return walk_below(r, level3, false, stage);
}

bool ctr_romfs_extract_into(CtrReader *r, CtrSpan rom, const char *root) {
  return run_walk(r, rom, true, root);
}
