/*
 * Lays out a RomFS region from a list of paths and fills it in. build_romfs turns the entries into
 * a flat list of nodes, gives each record and each file's data an offset, and only then allocates
 * the region, so that header, tables and links can be written straight to their final places. The
 * hashes come last: refresh_ivfc reads sizes and block shifts back from the IVFC header, so it
 * needs that header written first. For a streamed tree only the part before the file data is made,
 * without hashes.
 */
#include "romfs_builder.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Stands for an absent link in a record and for an empty hash bucket. Zero cannot serve, as it is
// the offset of a table's first record.
const uint32_t NONE = 0xFFFFFFFF;

// Nodes refer to each other by index because the vector holding them grows while the tree is
// built, which can invalidate pointers. Index 0 is the root, and it is its own parent.
struct Node {
  std::string name;
  std::string path;
  bool folder;
  std::string data;
  uint64_t streamed;
  size_t parent;
  std::vector<size_t> children;  // indices into the node list, in order
};

// Takes the unit itself, which must not be zero, whereas align_to below takes a power of two:
// align_up(17, 4) is 20, but align_to(17, 4) is 32.
size_t align_up(size_t value, size_t unit) { return (value + unit - 1) / unit * unit; }

// Empty components are dropped, so "a//b/" gives "a" and "b", and an empty path gives none. The
// loop ends because a search without a result moves start to one past the size.
std::vector<std::string> components(const std::string &path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// Folder pre-order: a folder, then the subtrees of its subfolders in order.
void order_folders(const std::vector<Node> &nodes, size_t at, std::vector<size_t> &out) {
  out.push_back(at);
  for (size_t child : nodes[at].children)
    if (nodes[child].folder) order_folders(nodes, child, out);
}

uint64_t blocks_of(uint64_t size, uint32_t shift) { return (size + ((uint64_t)1 << shift) - 1) >> shift; }

uint64_t align_to(uint64_t value, uint32_t shift) { return blocks_of(value, shift) << shift; }

uint32_t get_u32(const std::vector<uint8_t> &b, size_t at) {
  return (uint32_t)b.at(at) | (uint32_t)b.at(at + 1) << 8 | (uint32_t)b.at(at + 2) << 16 |
         (uint32_t)b.at(at + 3) << 24;
}

uint64_t get_u64(const std::vector<uint8_t> &b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | b.at(at + i);
  return v;
}

// Writes the digest of every block of [from, from + size), the last one padded
// with zeros, one after another at `to`.
void hash_blocks(std::vector<uint8_t> &b, uint64_t from, uint64_t size, uint32_t shift, uint64_t to) {
  const size_t block = (size_t)1 << shift;
  std::vector<uint8_t> padded(block);
  for (uint64_t k = 0; k < blocks_of(size, shift); k++) {
    uint64_t at = from + (k << shift);
    size_t take = size - (k << shift) < block ? (size_t)(size - (k << shift)) : block;
    // The buffer is reused, so it is cleared first; otherwise a short last block would be hashed
    // with the tail of the block before it. For 5000 bytes and a shift of 12 the second block has
    // 904 bytes of data and 3192 zeros.
    std::fill(padded.begin(), padded.end(), 0);
    memcpy(padded.data(), b.data() + at, take);
    if (to + 32 * (k + 1) > b.size()) {
      fprintf(stderr, "romfs_builder: hash level outside the region\n");
      abort();
    }
    EVP_Digest(padded.data(), block, b.data() + to + 32 * k, nullptr, EVP_sha256(), nullptr);
  }
}

}  // namespace

// Each level holds one 32-byte digest for each block of the level it covers. With a shift of 12, a
// level 3 of 1000000 bytes has 245 blocks, so level 2 is 7840 bytes; that is 2 blocks, so level 1
// is 64 bytes, and its single block needs a master hash of 32.
IvfcSizes ivfc_sizes(uint64_t level3_size, uint32_t shift) {
  IvfcSizes s;
  s.level2 = 32 * blocks_of(level3_size, shift);
  s.level1 = 32 * blocks_of(s.level2, shift);
  s.master = 32 * blocks_of(s.level1, shift);
  return s;
}

// In the region level 1 follows level 3 and level 2 comes last, each on a block boundary.
// refresh_ivfc repeats this arithmetic from the header, so a change here has to be made there too.
void ivfc_places(uint64_t level3, uint64_t level3_size, const IvfcSizes &sizes, uint32_t shift,
                 uint64_t *level1, uint64_t *level2) {
  *level1 = align_to(level3 + level3_size, shift);
  *level2 = align_to(*level1 + sizes.level1, shift);
}

void refresh_ivfc(std::vector<uint8_t> &b) {
  uint32_t master = get_u32(b, 0x08);
  uint64_t size1 = get_u64(b, 0x14), size2 = get_u64(b, 0x2C), size3 = get_u64(b, 0x44);
  uint32_t shift1 = get_u32(b, 0x1C), shift2 = get_u32(b, 0x34), shift3 = get_u32(b, 0x4C);
  uint64_t level3 = align_to(0x60 + (uint64_t)master, shift3);
  uint64_t level1 = align_to(level3 + size3, shift1);
  uint64_t level2 = align_to(level1 + size1, shift2);
  if (level2 + size2 > b.size()) {
    fprintf(stderr, "romfs_builder: IVFC levels outside the region\n");
    abort();
  }
  // The order of the three calls is fixed, because the second hashes what the first wrote and the
  // third what the second wrote. Any other order would digest stale bytes.
  hash_blocks(b, level3, size3, shift3, level2);
  hash_blocks(b, level2, size2, shift2, level1);
  hash_blocks(b, level1, size1, shift1, 0x60);
}

void put_u32(std::vector<uint8_t> &bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; i++) bytes.at(at + i) = (uint8_t)(value >> (8 * i));
}

void put_u64(std::vector<uint8_t> &bytes, size_t at, uint64_t value) {
  put_u32(bytes, at, (uint32_t)value);
  put_u32(bytes, at + 4, (uint32_t)(value >> 32));
}

std::vector<uint8_t> utf16le(const std::string &utf8) {
  std::vector<uint8_t> out;
  auto unit = [&](uint32_t u) {
    out.push_back((uint8_t)u);
    out.push_back((uint8_t)(u >> 8));
  };
  for (size_t i = 0; i < utf8.size();) {
    uint8_t b = (uint8_t)utf8[i];
    uint32_t cp;
    size_t n;
    if (b < 0x80) {
      cp = b, n = 1;
    } else if (b < 0xE0) {
      cp = b & 0x1F, n = 2;
    } else if (b < 0xF0) {
      cp = b & 0x0F, n = 3;
    } else {
      cp = b & 0x07, n = 4;
    }
    for (size_t k = 1; k < n && i + k < utf8.size(); k++) cp = cp << 6 | ((uint8_t)utf8[i + k] & 0x3F);
    i += n;
    // Code points above U+FFFF need two units. U+1F600 leaves 0xF600, whose upper bits 0x3D give
    // 0xD83D and whose lower ten bits 0x200 give 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

RomfsImage build_romfs(const std::vector<RomfsEntry> &tree, const RomfsOptions &options) {
  std::vector<Node> nodes;
  nodes.push_back({options.root_name, "", true, {}, 0, 0, {}});
  bool streaming = false;
  for (const RomfsEntry &entry : tree) {
    // One file with a streamed size switches the whole tree: size_of then ignores the held data of
    // every file.
    if (entry.kind == RomfsEntry::file) streaming = streaming || entry.streamed != 0;
    std::vector<std::string> parts = components(entry.path);
    size_t at = 0;
    for (size_t k = 0; k < parts.size(); k++) {
      bool last = k + 1 == parts.size();
      bool folder = !last || entry.kind == RomfsEntry::folder;
      size_t found = SIZE_MAX;
      // Folders of one name merge; files are always new, so duplicates can be built.
      if (folder)
        for (size_t child : nodes[at].children)
          if (nodes[child].folder && nodes[child].name == parts[k]) found = child;
      if (found == SIZE_MAX) {
        std::string path = at == 0 ? parts[k] : nodes[at].path + "/" + parts[k];
        nodes.push_back(
            {parts[k], path, folder, last ? entry.data : std::string(), last ? entry.streamed : 0, at, {}});
        found = nodes.size() - 1;
        nodes[at].children.push_back(found);
      }
      at = found;
    }
  }

  std::vector<size_t> folders;
  order_folders(nodes, 0, folders);
  std::vector<size_t> files;
  for (size_t f : folders)
    for (size_t child : nodes[f].children)
      if (!nodes[child].folder) files.push_back(child);

  // Record offsets inside their tables.
  std::vector<size_t> offset(nodes.size());
  std::vector<std::vector<uint8_t>> names(nodes.size());
  size_t dir_size = 0, file_size = 0;
  for (size_t f : folders) {
    names[f] = utf16le(nodes[f].name);
    offset[f] = dir_size;
    // A folder record is 24 bytes plus its name padded to a multiple of 4. After a nameless root
    // at 0, a folder "dir" starts at 24 and, with 6 name bytes padded to 8, the next record starts
    // at 56.
    dir_size += 24 + align_up(names[f].size(), 4);
  }
  for (size_t f : files) {
    names[f] = utf16le(nodes[f].name);
    offset[f] = file_size;
    file_size += 32 + align_up(names[f].size(), 4);
  }
  // A streamed tree's files are all streamed: their bytes are never held.
  auto size_of = [&](size_t f) -> uint64_t { return streaming ? nodes[f].streamed : nodes[f].data.size(); };
  std::vector<uint64_t> data_at(nodes.size());
  uint64_t data_end = 0;
  for (size_t f : files) {
    // The 4 is a shift, so data starts at multiples of 16: after a first file of 5 bytes the
    // second starts at 16.
    data_at[f] = align_to(data_end, 4);
    data_end = data_at[f] + size_of(f);
  }

  RomfsImage image;
  const size_t dir_buckets = folders.size(), file_buckets = files.empty() ? 1 : files.size();
  // Until the end of the function these places are relative to level 3, as the level 3 header
  // stores them.
  image.dir_hash = 0x28;
  image.dir_meta = image.dir_hash + 4 * dir_buckets;
  image.file_hash = image.dir_meta + dir_size;
  image.file_meta = image.file_hash + 4 * file_buckets;
  image.data = align_up(image.file_meta + file_size, 16);
  image.level3_size = image.data + data_end;
  const uint32_t shift = options.shift;
  uint32_t master = options.master;
  IvfcSizes sizes = ivfc_sizes(image.level3_size, shift);
  // The master size has to be settled before level 3 is placed, since level 3 starts at the first
  // block boundary after it: 0x60 + 0x20 with a shift of 12 gives 0x1000.
  if (options.hash_tree && sizes.master > master) master = (uint32_t)sizes.master;
  image.level3 = (size_t)align_to(0x60 + master, shift);
  uint64_t end = image.level3 + image.level3_size;
  if (options.hash_tree) {
    uint64_t level1, level2;
    ivfc_places(image.level3, image.level3_size, sizes, shift, &level1, &level2);
    image.level1 = (size_t)level1;
    image.level2 = (size_t)level2;
    end = level2 + sizes.level2;
  }
  std::vector<uint8_t> &b = image.bytes;
  if (streaming) {
    image.streamed = data_end;
    b.assign(image.level3 + image.data, 0);
  } else {
    b.assign(align_up((size_t)end, options.align), 0);
  }

  // IVFC header: each level's logical offset, size and block size.
  memcpy(b.data(), "IVFC", 4);
  put_u32(b, 0x04, 0x10000);
  put_u32(b, 0x08, master);
  if (options.hash_tree) {
    // The logical offsets put the levels in the order 1, 2, 3, unlike their places in the region.
    // Level 1 starts at 0, which the zeroed buffer already holds.
    uint64_t logical2 = align_to(sizes.level1, shift);
    put_u64(b, 0x14, sizes.level1);
    put_u64(b, 0x24, logical2);
    put_u64(b, 0x2C, sizes.level2);
    put_u64(b, 0x3C, align_to(logical2 + sizes.level2, shift));
    put_u32(b, 0x54, 0x5C);
  } else {
    // Plausible descriptors for levels that are not there.
    put_u64(b, 0x14, master);
    put_u64(b, 0x24, align_up(master, size_t{1} << shift));
    put_u64(b, 0x2C, master);
    put_u64(b, 0x3C, 2 * align_up(master, size_t{1} << shift));
    put_u32(b, 0x54, 0x04);
  }
  put_u32(b, 0x1C, shift);
  put_u32(b, 0x34, shift);
  put_u64(b, 0x44, image.level3_size);
  put_u32(b, 0x4C, shift);

  // Level 3 header.
  const size_t l3 = image.level3;
  const uint32_t header[10] = {0x28,
                               (uint32_t)image.dir_hash,
                               (uint32_t)(4 * dir_buckets),
                               (uint32_t)image.dir_meta,
                               (uint32_t)dir_size,
                               (uint32_t)image.file_hash,
                               (uint32_t)(4 * file_buckets),
                               (uint32_t)image.file_meta,
                               (uint32_t)file_size,
                               (uint32_t)image.data};
  for (int i = 0; i < 10; i++) put_u32(b, l3 + 4 * i, header[i]);
  // Every bucket stays empty, and so does the chain field of each record, so entries are found
  // through the child and sibling links, not by hash.
  for (size_t i = 0; i < dir_buckets; i++) put_u32(b, l3 + image.dir_hash + 4 * i, NONE);
  for (size_t i = 0; i < file_buckets; i++) put_u32(b, l3 + image.file_hash + 4 * i, NONE);

  // Links to the next sibling of the same kind, and to the first child and file.
  auto next_of_kind = [&](size_t node) -> uint32_t {
    // Folder and file offsets count in different tables, so siblings of the other kind are
    // skipped: among folder a, file b and folder c, the link of a leads to c.
    const std::vector<size_t> &siblings = nodes[nodes[node].parent].children;
    bool seen = false;
    for (size_t s : siblings) {
      if (seen && nodes[s].folder == nodes[node].folder) return (uint32_t)offset[s];
      if (s == node) seen = true;
    }
    return NONE;
  };
  auto first_of_kind = [&](size_t node, bool folder) -> uint32_t {
    for (size_t c : nodes[node].children)
      if (nodes[c].folder == folder) return (uint32_t)offset[c];
    return NONE;
  };

  for (size_t f : folders) {
    size_t at = l3 + image.dir_meta + offset[f];
    put_u32(b, at + 0x00, (uint32_t)offset[nodes[f].parent]);
    put_u32(b, at + 0x04, f == 0 ? NONE : next_of_kind(f));
    put_u32(b, at + 0x08, first_of_kind(f, true));
    put_u32(b, at + 0x0C, first_of_kind(f, false));
    put_u32(b, at + 0x10, NONE);
    put_u32(b, at + 0x14, (uint32_t)names[f].size());
    if (!names[f].empty()) memcpy(b.data() + at + 0x18, names[f].data(), names[f].size());
    image.dirs.emplace(nodes[f].path, offset[f]);
  }
  for (size_t f : files) {
    size_t at = l3 + image.file_meta + offset[f];
    put_u32(b, at + 0x00, (uint32_t)offset[nodes[f].parent]);
    put_u32(b, at + 0x04, next_of_kind(f));
    put_u64(b, at + 0x08, data_at[f]);
    put_u64(b, at + 0x10, size_of(f));
    put_u32(b, at + 0x18, NONE);
    put_u32(b, at + 0x1C, (uint32_t)names[f].size());
    if (!names[f].empty()) memcpy(b.data() + at + 0x20, names[f].data(), names[f].size());
    if (!streaming)
      memcpy(b.data() + l3 + image.data + data_at[f], nodes[f].data.data(), nodes[f].data.size());
    // emplace keeps the first of two files with one path, so file_record finds that one, although
    // both have records.
    image.files.emplace(nodes[f].path, offset[f]);
  }
  // Table places relative to the region, like every other place of the image.
  image.dir_hash += l3;
  image.dir_meta += l3;
  image.file_hash += l3;
  image.file_meta += l3;
  image.data += l3;
  // Hashing waits until all of level 3 is in place; a streamed image holds neither the file data
  // nor room for the levels.
  if (options.hash_tree && !streaming) refresh_ivfc(b);
  return image;
}
