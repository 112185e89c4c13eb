// Builds complete RomFS regions (IVFC header, master hash, level 3 with its
// header, hash and metadata tables and file data, then levels 1 and 2 of the
// hash tree) for loader tests and benchmarks, with the place of every field so
// a test can patch any of them.
//
//   RomfsImage fs = build_romfs({{"dir/é.txt", "bytes"}, {"empty", RomfsEntry::folder}});
//   put_u32(fs.bytes, fs.dir_record("dir") + 0x04, 0);  // a sibling link into the root
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// One entry of the tree: a file with its bytes, or a folder. Paths are UTF-8
// with "/" between components; missing parent folders are made implicitly.
// Siblings keep the order in which they first appear. Folders of one path
// merge; files never do, so a tree may hold two files of one name. A name may
// carry any UTF-16 unit, even a lone surrogate, as its 3-byte UTF-8 pattern
// ("\xED\xA0\x80" is U+D800).
struct RomfsEntry {
  enum Kind { file, folder };
  std::string path;
  std::string data;
  Kind kind = file;
  uint64_t streamed = 0;  // a streamed file's size; its bytes are not held
  RomfsEntry(std::string p, std::string d = {}) : path(std::move(p)), data(std::move(d)) {}
  RomfsEntry(std::string p, Kind k) : path(std::move(p)), kind(k) {}
  // A file of `size` bytes that the package writer streams (see RomfsImage::streamed).
  static RomfsEntry sized(std::string p, uint64_t size) {
    RomfsEntry e(std::move(p));
    e.streamed = size;
    return e;
  }
};

struct RomfsOptions {
  uint32_t master = 0x20;  // master hash size (grown to cover level 1 when the tree needs more)
  uint32_t shift = 12;     // block size of every level as a power of two
  size_t align = 0x200;    // the region is padded with zeros to a multiple of this
  std::string root_name;   // a valid root has none
  bool hash_tree = true;   // levels 1 and 2 after level 3, every hash filled; else level 3 ends the data
};

struct RomfsImage {
  // The whole region; or, when the tree's files are streamed (RomfsEntry::sized),
  // only its head up to the file data (`data`), which `streamed` bytes follow:
  // the package writer makes them and the hash levels after them.
  std::vector<uint8_t> bytes;
  uint64_t streamed = 0;
  // Offsets from the start of the region (the level 3 header holds the tables'
  // offsets relative to level 3, that is, these minus `level3`).
  size_t level3 = 0;  // level 3, starting with its 0x28-byte header
  uint64_t level3_size = 0;
  size_t level1 = 0, level2 = 0;  // the hash levels (0 without a tree)
  size_t dir_hash = 0, dir_meta = 0, file_hash = 0, file_meta = 0, data = 0;
  // Offset of each record inside its metadata table, by path ("" is the root).
  std::map<std::string, size_t> dirs;
  std::map<std::string, size_t> files;
  // Offset from the start of the region of the record of a path.
  size_t dir_record(const std::string &path) const { return dir_meta + dirs.at(path); }
  size_t file_record(const std::string &path) const { return file_meta + files.at(path); }
};

RomfsImage build_romfs(const std::vector<RomfsEntry> &tree, const RomfsOptions &options = {});

// The hash-tree sizes for `level3_size` bytes of level 3 in blocks of
// 2^shift: level 2, level 1 and the master hash.
struct IvfcSizes {
  uint64_t level2, level1, master;
};
IvfcSizes ivfc_sizes(uint64_t level3_size, uint32_t shift);
// The offsets in the region of levels 1 and 2 after a level 3 at `level3`.
void ivfc_places(uint64_t level3, uint64_t level3_size, const IvfcSizes &sizes, uint32_t shift,
                 uint64_t *level1, uint64_t *level2);
// Recomputes levels 2 and 1 and the master hash of a region from the level
// sizes and places its IVFC header gives, after level 3 was patched.
void refresh_ivfc(std::vector<uint8_t> &region);

// UTF-8 to UTF-16LE bytes, with surrogate pairs above U+FFFF.
std::vector<uint8_t> utf16le(const std::string &utf8);

// Little-endian field writers for patching.
void put_u32(std::vector<uint8_t> &bytes, size_t at, uint32_t value);
void put_u64(std::vector<uint8_t> &bytes, size_t at, uint64_t value);
