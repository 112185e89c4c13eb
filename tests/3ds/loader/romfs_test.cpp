/*
 * Checks which tree ctr_romfs_extract writes from a RomFS region, and which result and message it
 * gives when the region is malformed. Images come from build_romfs; the tests patch a few words in
 * a copy and pass the bytes to the Romfs fixture, which wraps them in an input file, inspects,
 * extracts and returns an Outcome. Messages are compared exactly, so they show which check stopped
 * the run, and a patch has to get past the earlier checks to reach the one it is meant for. The
 * fixture's run counter names the input and staging folder, and the path limit test depends on its
 * value before a run.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "agreement.h"
#include "child.h"
#include "internal.h"
#include "romfs_builder.h"
#include "tree.h"

namespace {

using Tree = std::map<std::string, std::string>;
// Link value meaning that no record follows. The root's parent field may hold it too.
const uint32_t NONE = 0xFFFFFFFF;
// Not zero, so that code which forgets to add the span's offset reads filler instead of the
// region.
const size_t PREFIX = 0x200;  // the region lies at this offset of the input file

// Result of one run. It is filled in on failure too, so tests can look at what had been written
// before the run stopped.
struct Outcome {
  bool ok;
  OrvCtrExtractResult code;
  std::string message;
  std::string stage;
  Tree tree;  // what was written below <stage>/romfs
};

// Fixture that owns the scratch folder and gives each run its own input file and staging folder,
// so a test can extract many times without one run meeting another's output.
class Romfs : public testing::Test {
 protected:
  ScratchDir scratch;
  // Number of the next run. It becomes the folder name, so a test can work out the staging path
  // before calling extract().
  int runs = 0;

  // Extracts `region`, embedded between foreign bytes in an input file, into a
  // fresh staging folder, after inspecting it as if into the same folder: the
  // inspection must give the same verdict and write nothing. `span_size`
  // defaults to the region's size.
  Outcome extract(const std::vector<uint8_t> &region, uint64_t span_size = UINT64_MAX) {
    std::string name = std::to_string(runs++);
    std::string input = scratch / (name + ".bin");
    std::string stage = scratch / name;
    // Different filler on the two sides: data read from before the region shows up as 0xCC, data
    // from after it as 0xDD. The bytes after it also mean that a read past the region is not
    // stopped by the end of the file.
    std::string bytes(PREFIX, '\xCC');
    bytes.append(region.begin(), region.end());
    bytes.append(0x40, '\xDD');
    EXPECT_TRUE(write_bytes(input, bytes));
    EXPECT_TRUE(make_dir(stage));
    FILE *file = fopen(input.c_str(), "rb");
    EXPECT_NE(file, nullptr);
    char error[512] = "";
    // UINT64_MAX stands for "use the region's size". A smaller value ends the span early although
    // the file goes on.
    CtrSpan rom{PREFIX, span_size == UINT64_MAX ? region.size() : span_size};
    // The inspection gets a reader of its own, because a reader keeps the result of its run and
    // the extraction has to start from OK.
    CtrReader look{file, bytes.size(), 0, 0, ORV_CTR_EXTRACT_OK, error, sizeof error, nullptr};
    Verdict inspected = inspect_romfs(&look, rom, stage);
    EXPECT_EQ(read_tree(stage), Tree{});
    // Both readers share this buffer. Without the reset, a message left by the inspection could
    // pass for one the extraction never set.
    error[0] = '\0';
    CtrReader r{file, bytes.size(), 0, 0, ORV_CTR_EXTRACT_OK, error, sizeof error, nullptr};
    bool ok = ctr_romfs_extract(&r, rom, stage.c_str());
    fclose(file);
    // The returned flag and the result stored in the reader must tell the same story.
    EXPECT_EQ(ok, r.result == ORV_CTR_EXTRACT_OK);
    EXPECT_EQ(inspected.result, r.result);
    EXPECT_EQ(inspected.message, error);
    // The tree is read from below "romfs", so its keys are paths as they stand in the image.
    return Outcome{ok, r.result, error, stage, read_tree(stage + "/romfs")};
  }

  // Goes through extract(), so the inspection is held to the same code and message. It uses
  // EXPECT, not ASSERT, so one failing case does not hide the later ones; `what` names the case.
  // The tree is not checked here.
  void expect_failure(const std::vector<uint8_t> &region, OrvCtrExtractResult code,
                      const std::string &message, const std::string &what) {
    Outcome o = extract(region);
    EXPECT_FALSE(o.ok) << what;
    EXPECT_EQ(o.code, code) << what;
    EXPECT_EQ(o.message, message) << what;
  }
};

// Header field i of level 3 (offsets relative to level 3).
size_t field(const RomfsImage &fs, int i) { return fs.level3 + 4 * (size_t)i; }

// Little-endian read without a bounds check: `at + 3` must be inside the buffer. The top byte is
// cast first because a uint8_t is promoted to int, and shifting 0x80 or more left by 24 would not
// fit a signed int.
uint32_t get_u32(const std::vector<uint8_t> &b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}

// Replaces a record's name with UTF-16 units of the same total length.
void set_units(RomfsImage &fs, size_t record, size_t head, const std::vector<uint16_t> &units) {
  // The name length is the last word of the head: at 0x14 in a directory's 24 bytes, at 0x1C in a
  // file's 32. Equal lengths keep the following records where they are. A failed ASSERT leaves
  // only this helper, not the test that called it.
  ASSERT_EQ(get_u32(fs.bytes, record + head - 4), units.size() * 2);
  for (size_t i = 0; i < units.size(); i++) {
    fs.bytes[record + head + 2 * i] = (uint8_t)units[i];
    fs.bytes[record + head + 2 * i + 1] = (uint8_t)(units[i] >> 8);
  }
}

// Covers names of one, two, three and four UTF-8 bytes per character, empty files and empty
// folders, and a file of 70000 bytes.
TEST_F(Romfs, ExtractsNestedTreeWithNonAsciiNames) {
  const std::string clef = "\xF0\x9D\x84\x9E";  // U+1D11E, a surrogate pair in UTF-16
  // Parent folders are not listed; they follow from the paths. The binary content is given with
  // its length, since a plain literal would end at its leading zero byte.
  std::vector<RomfsEntry> entries = {
      {"readme.txt", "hello"},
      {"caf\xC3\xA9/cr\xC3\xA8me br\xC3\xBBl\xC3\xA9"
       ".txt",
       "dessert"},
      {"\xE6\x97\xA5\xE6\x9C\xAC/\xE3\x83\x87\xE3\x83\xBC\xE3\x82\xBF.bin", std::string("\0\1\2\3", 4)},
      {"music/" + clef + " score", std::string(70000, 'm')},
      {"music/empty.bin", ""},
      {"a/b/c/d/deep.bin", "deep"},
      {"a/b/sibling.bin", "s"},
      {"hollow", RomfsEntry::folder},
      {"a/b/c/hollow too", RomfsEntry::folder},
      {"zero", ""},
  };
  RomfsImage fs = build_romfs(entries);
  Outcome o = extract(fs.bytes);
  ASSERT_TRUE(o.ok) << o.message;
  // A folder appears as an entry with the value "/", including the ones only implied by a path,
  // such as "a/b/c".
  Tree expected = {
      {"readme.txt", "hello"},
      {"caf\xC3\xA9", "/"},
      {"caf\xC3\xA9/cr\xC3\xA8me br\xC3\xBBl\xC3\xA9.txt", "dessert"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", "/"},
      {"\xE6\x97\xA5\xE6\x9C\xAC/\xE3\x83\x87\xE3\x83\xBC\xE3\x82\xBF.bin", std::string("\0\1\2\3", 4)},
      {"music", "/"},
      {"music/" + clef + " score", std::string(70000, 'm')},
      {"music/empty.bin", ""},
      {"a", "/"},
      {"a/b", "/"},
      {"a/b/c", "/"},
      {"a/b/c/d", "/"},
      {"a/b/c/d/deep.bin", "deep"},
      {"a/b/sibling.bin", "s"},
      {"a/b/c/hollow too", "/"},
      {"hollow", "/"},
      {"zero", ""},
  };
  EXPECT_EQ(o.tree, expected);
}

TEST_F(Romfs, RootOnlyGivesEmptyFolder) {
  RomfsImage fs = build_romfs({});
  // Header fields 1 to 8 are offset and length pairs: directory hash table, directory table, file
  // hash table, file table. Field 0 is the header length and field 9 the data offset. 24 bytes of
  // directory table is the root's record alone, which has no name.
  ASSERT_EQ(get_u32(fs.bytes, field(fs, 4)), 24u);
  ASSERT_EQ(get_u32(fs.bytes, field(fs, 8)), 0u);
  Outcome o = extract(fs.bytes);
  ASSERT_TRUE(o.ok) << o.message;
  EXPECT_TRUE(o.tree.empty());
  // The tree lists only what is below "romfs", so the folder itself has to be looked for in the
  // staging folder.
  std::vector<std::string> names = entries_starting_with(o.stage, "romfs");
  EXPECT_EQ(names, std::vector<std::string>{"romfs"});
}

// The file is still found with either hash table emptied, so the extraction follows the record
// links and not the hashes.
TEST_F(Romfs, AcceptsEitherRootParentAndEmptyHashTablesAnywhere) {
  RomfsImage fs = build_romfs({{"f", "data"}});
  struct Case {
    const char *what;
    std::function<void(RomfsImage &)> patch;
  } cases[] = {
      {"root parent 0xFFFFFFFF", [](RomfsImage &f) { put_u32(f.bytes, f.dir_record(""), NONE); }},
      {"empty directory hash table at 0",
       [](RomfsImage &f) {
         // Offset 0 lies inside the level 3 header. It is accepted only because the length is 0; a
         // table with content at 0x24 is refused in the next test.
         put_u32(f.bytes, field(f, 1), 0);
         put_u32(f.bytes, field(f, 2), 0);
       }},
      {"empty file hash table at the data offset",
       [](RomfsImage &f) {
         put_u32(f.bytes, field(f, 5), get_u32(f.bytes, field(f, 9)));
         put_u32(f.bytes, field(f, 6), 0);
       }},
  };
  for (const Case &c : cases) {
    // Patches go into a copy, so they do not add up from case to case.
    RomfsImage patched = fs;
    c.patch(patched);
    Outcome o = extract(patched.bytes);
    EXPECT_TRUE(o.ok) << c.what << ": " << o.message;
    EXPECT_EQ(o.tree, (Tree{{"f", "data"}})) << c.what;
  }
}

// Takes a good image and breaks one header value per case, going from the IVFC header to the level
// 3 header and its tables.
TEST_F(Romfs, RefusesBadHeadersAndTables) {
  const RomfsImage fs = build_romfs({{"dir/f", "data"}, {"g", "more"}});
  // Where the region ends, padding included. A level 3 size of end - level3 + 1 therefore finishes
  // exactly one byte outside it.
  const size_t end = fs.bytes.size();
  // Counted from level 3, like the table offsets. A file table with length data - offset + 4 thus
  // ends 4 bytes inside the data.
  const uint32_t data = get_u32(fs.bytes, field(fs, 9));
  const OrvCtrExtractResult F = ORV_CTR_EXTRACT_FORMAT;
  // Values are chosen to break one rule at a time. Master size 0x1000020 is the first multiple of
  // 32 above 16 MiB, so only the limit refuses it, while 0x1000000 passes that check and fails
  // later because it pushes level 3 out of the region.
  struct Case {
    const char *what;
    std::function<void(std::vector<uint8_t> &)> patch;
    // Differs by kind: an unknown magic or version is UNSUPPORTED, a directory table too small for
    // the root's 24 bytes is LIMIT, and the other cases are FORMAT.
    OrvCtrExtractResult code;
    const char *message;
  } cases[] = {
      {"magic", [](auto &b) { b[0] = 'X'; }, ORV_CTR_EXTRACT_UNSUPPORTED, "unsupported RomFS IVFC format"},
      {"version", [](auto &b) { put_u32(b, 4, 0x20000); }, ORV_CTR_EXTRACT_UNSUPPORTED,
       "unsupported RomFS IVFC format"},
      {"master 0", [](auto &b) { put_u32(b, 8, 0); }, F, "invalid RomFS IVFC geometry"},
      {"master not a multiple of 32", [](auto &b) { put_u32(b, 8, 0x30); }, F, "invalid RomFS IVFC geometry"},
      {"master above 16 MiB", [](auto &b) { put_u32(b, 8, 0x1000020); }, F, "invalid RomFS IVFC geometry"},
      {"shift 8", [](auto &b) { put_u32(b, 0x4C, 8); }, F, "invalid RomFS IVFC geometry"},
      {"shift 21", [](auto &b) { put_u32(b, 0x4C, 21); }, F, "invalid RomFS IVFC geometry"},
      {"level 3 size 0", [](auto &b) { put_u64(b, 0x44, 0); }, F, "RomFS level 3 exceeds section"},
      {"level 3 one byte past the region", [&](auto &b) { put_u64(b, 0x44, end - fs.level3 + 1); }, F,
       "RomFS level 3 exceeds section"},
      {"level 3 starting past the region", [](auto &b) { put_u32(b, 8, 0x1000000); }, F,
       "RomFS level 3 exceeds section"},
      {"level 3 shorter than its header", [](auto &b) { put_u64(b, 0x44, 0x24); }, F,
       "truncated or out-of-range archive section"},
      {"level 3 header length", [&](auto &b) { put_u32(b, field(fs, 0), 0x2C); }, F,
       "invalid RomFS level 3 header"},
      {"data offset below the header", [&](auto &b) { put_u32(b, field(fs, 9), 0x24); }, F,
       "invalid RomFS data offset"},
      {"data offset past level 3", [&](auto &b) { put_u32(b, field(fs, 9), (uint32_t)fs.level3_size + 1); },
       F, "invalid RomFS data offset"},
      {"table offset not aligned", [&](auto &b) { put_u32(b, field(fs, 7), get_u32(b, field(fs, 7)) + 2); },
       F, "invalid RomFS metadata table range"},
      {"table length not aligned", [&](auto &b) { put_u32(b, field(fs, 8), get_u32(b, field(fs, 8)) - 2); },
       F, "invalid RomFS metadata table range"},
      {"table inside the header", [&](auto &b) { put_u32(b, field(fs, 1), 0x24); }, F,
       "invalid RomFS metadata table range"},
      {"table starting past the data", [&](auto &b) { put_u32(b, field(fs, 5), data + 4); }, F,
       "invalid RomFS metadata table range"},
      {"table running into the data",
       [&](auto &b) { put_u32(b, field(fs, 8), data - get_u32(b, field(fs, 7)) + 4); }, F,
       "invalid RomFS metadata table range"},
      {"hash table over the directory table",
       [&](auto &b) { put_u32(b, field(fs, 2), get_u32(b, field(fs, 2)) + 4); }, F,
       "overlapping RomFS metadata tables"},
      {"file table over the file hash table",
       [&](auto &b) { put_u32(b, field(fs, 7), get_u32(b, field(fs, 5))); }, F,
       "overlapping RomFS metadata tables"},
      {"directory table of 20 bytes", [&](auto &b) { put_u32(b, field(fs, 4), 20); }, ORV_CTR_EXTRACT_LIMIT,
       "RomFS metadata exceeds limit or has no root"},
      {"directory table empty", [&](auto &b) { put_u32(b, field(fs, 4), 0); }, ORV_CTR_EXTRACT_LIMIT,
       "RomFS metadata exceeds limit or has no root"},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> bytes = fs.bytes;
    c.patch(bytes);
    expect_failure(bytes, c.code, c.message, c.what);
  }
  // A region too short for the IVFC header fails in the read.
  Outcome o = extract(fs.bytes, 0x5F);
  // The file holds more than these 0x5F bytes, so it is the span that stops the read, not the end
  // of the file.
  EXPECT_EQ(o.message, "truncated or out-of-range archive section");
  EXPECT_EQ(o.code, F);
}

TEST_F(Romfs, MetadataTablesUpToSixteenMiB) {
  // Root only; then the file table is stretched over a zeroed area, whose
  // records (empty names, no links) are found by the scan and reached by none.
  RomfsImage fs = build_romfs({}, RomfsOptions{0x20, 12, 1, "", false});
  // Leaves 0x100 bytes beyond 16 MiB for the header and the tables that come before the file
  // table.
  const uint32_t data = 0x1000100;
  // The added bytes are zero, and level 3 now ends right at its data offset, so it holds no file
  // data.
  fs.bytes.resize(fs.level3 + data);
  put_u64(fs.bytes, 0x44, data);
  put_u32(fs.bytes, field(fs, 9), data);
  const uint32_t file_meta = get_u32(fs.bytes, field(fs, 7));
  // The smallest aligned length above the limit.
  put_u32(fs.bytes, field(fs, 8), 0x1000004);
  expect_failure(fs.bytes, ORV_CTR_EXTRACT_LIMIT, "RomFS metadata exceeds limit or has no root",
                 "file table of 16 MiB + 4");
  // Exactly at the limit: the zeroed area reads as 0x1000000 / 32 = 524288 records without a name.
  // Failing as unreachable, which is decided only after the scan, proves that the size was
  // accepted.
  put_u32(fs.bytes, field(fs, 8), 0x1000000);
  // If the table ran into the data, the range check would answer first and the case would prove
  // nothing about the limit.
  ASSERT_LE(file_meta + 0x1000000u, data);
  expect_failure(fs.bytes, ORV_CTR_EXTRACT_FORMAT, "unreachable RomFS metadata entries",
                 "file table of 16 MiB");
}

TEST_F(Romfs, ScanChecksRecordsAndNameLengths) {
  const std::string longest(255, 'n');  // 510 bytes of UTF-16
  const RomfsImage fs = build_romfs({{longest, "x"}, {"a", RomfsEntry::folder}});
  // 510 bytes must work before 511 and 512 are shown to fail.
  Outcome o = extract(fs.bytes);
  ASSERT_TRUE(o.ok) << o.message;
  EXPECT_EQ(o.tree, (Tree{{longest, "x"}, {"a", "/"}}));

  const size_t name_length = fs.file_record(longest) + 0x1C;
  // The shortened tables cut at exact points. The long name takes 510 bytes, so a table of 32 +
  // 508 holds the head but not the whole name. In the directory table the root takes 24 bytes: 20
  // more cannot hold the head of "a", while 24 more hold the head and leave nothing for its name.
  struct Case {
    const char *what;
    std::function<void(std::vector<uint8_t> &)> patch;
    const char *message;
  } cases[] = {
      {"name length 511", [&](auto &b) { put_u32(b, name_length, 511); },
       "invalid RomFS metadata name length"},
      {"name length 512", [&](auto &b) { put_u32(b, name_length, 512); },
       "invalid RomFS metadata name length"},
      {"odd name length", [&](auto &b) { put_u32(b, name_length, 3); }, "invalid RomFS metadata name length"},
      {"name past the table", [&](auto &b) { put_u32(b, field(fs, 8), 32 + 508); },
       "invalid RomFS metadata name length"},
      {"file record shorter than its head", [&](auto &b) { put_u32(b, field(fs, 8), 28); },
       "truncated RomFS metadata record"},
      {"directory record shorter than its head", [&](auto &b) { put_u32(b, field(fs, 4), 24 + 20); },
       "truncated RomFS metadata record"},
      {"directory name past the table", [&](auto &b) { put_u32(b, field(fs, 4), 24 + 24); },
       "invalid RomFS metadata name length"},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> bytes = fs.bytes;
    c.patch(bytes);
    expect_failure(bytes, ORV_CTR_EXTRACT_FORMAT, c.message, c.what);
  }
}

// A directory record starts with parent, next sibling, first child folder and first file, at +0,
// +4, +8 and +12; a file record starts with parent and next sibling. Links are offsets from the
// start of their table.
TEST_F(Romfs, RefusesBadLinks) {
  const RomfsImage fs = build_romfs(
      {{"top.txt", "top"}, {"a/x.bin", "xx"}, {"a/y.bin", "yyy"}, {"a/c/z.bin", "z"}, {"b/w.bin", "w"}});
  // Shows that the unpatched image is good, so a failure below comes from the patched link.
  ASSERT_TRUE(extract(fs.bytes).ok);
  // dir and file give a record's position in the region, which is where to patch. dir_at and
  // file_at give its offset in its table, which is the value a link holds.
  auto dir = [&](const char *p) { return fs.dir_record(p); };
  auto file = [&](const char *p) { return fs.file_record(p); };
  auto dir_at = [&](const char *p) { return (uint32_t)fs.dirs.at(p); };
  auto file_at = [&](const char *p) { return (uint32_t)fs.files.at(p); };
  // The table sizes serve as links to the first offset past the last record.
  const uint32_t dir_size = get_u32(fs.bytes, field(fs, 4));
  const uint32_t file_size = get_u32(fs.bytes, field(fs, 8));
  const char *dir_link = "invalid or cyclic RomFS directory link";
  const char *file_link = "invalid, repeated or cyclic RomFS metadata link";
  // A link must hit the start of a record that has not been reached yet. An offset 4 bytes into a
  // record is aligned and inside the table, yet refused. The loop case points a/y.bin back to
  // a/x.bin, which was already visited.
  struct Case {
    const char *what;
    size_t at;
    // For the root's parent, 24 is the offset of the record right after the root: a real folder,
    // but neither of the two values accepted there.
    uint32_t value;
    const char *message;
  } cases[] = {
      {"root parent", dir(""), 24, "RomFS parent link mismatch"},
      {"root sibling", dir("") + 4, dir_at("a"), "invalid RomFS root"},
      {"folder parent", dir("a") + 0, dir_at("b"), "RomFS parent link mismatch"},
      {"folder under two parents", dir("b") + 8, dir_at("a/c"), dir_link},
      {"child link to the root", dir("a/c") + 8, 0, dir_link},
      {"child link to an ancestor", dir("a/c") + 8, dir_at("a"), dir_link},
      {"sibling link to a reached folder", dir("a") + 4, dir_at("a/c"), dir_link},
      {"folder link into a record", dir("") + 8, dir_at("a") + 4, dir_link},
      {"folder link not aligned", dir("") + 8, dir_at("a") + 2, dir_link},
      {"folder link past the table", dir("") + 8, dir_size, dir_link},
      {"file chain loop", file("a/y.bin") + 4, file_at("a/x.bin"), file_link},
      {"file under two folders", dir("b") + 12, file_at("a/x.bin"), file_link},
      {"file link into a record", dir("") + 12, file_at("top.txt") + 4, file_link},
      {"file link not aligned", dir("") + 12, file_at("top.txt") + 1, file_link},
      {"file link past the table", dir("") + 12, file_size, file_link},
      {"file parent", file("top.txt"), dir_at("a"), "invalid RomFS file parent/name"},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> bytes = fs.bytes;
    put_u32(bytes, c.at, c.value);
    expect_failure(bytes, ORV_CTR_EXTRACT_FORMAT, c.message, c.what);
  }
}

// Whether records were left over is known only once the links have been followed, so the reachable
// part is already on disk when the run fails.
TEST_F(Romfs, UnreachableRecordsFailAfterTheReachableTree) {
  const RomfsImage fs = build_romfs({{"a/x.bin", "xx"}, {"a/y.bin", "yyy"}, {"a/c/z.bin", "z"}});
  std::vector<uint8_t> lost_file = fs.bytes;
  // Ends a's file chain after x.bin, so y.bin is in the table but no link leads to it. The folder
  // a/c hangs on another link and is still written.
  put_u32(lost_file, fs.file_record("a/x.bin") + 4, NONE);
  Outcome o = extract(lost_file);
  EXPECT_EQ(o.message, "unreachable RomFS metadata entries");
  EXPECT_EQ(o.code, ORV_CTR_EXTRACT_FORMAT);
  EXPECT_EQ(o.tree, (Tree{{"a", "/"}, {"a/x.bin", "xx"}, {"a/c", "/"}, {"a/c/z.bin", "z"}}));

  std::vector<uint8_t> lost_folder = fs.bytes;
  // Cuts a's first child folder. This loses a/c and, with it, the file z.bin below it.
  put_u32(lost_folder, fs.dir_record("a") + 8, NONE);
  o = extract(lost_folder);
  EXPECT_EQ(o.message, "unreachable RomFS metadata entries");
  EXPECT_EQ(o.tree, (Tree{{"a", "/"}, {"a/x.bin", "xx"}, {"a/y.bin", "yyy"}}));
}

TEST_F(Romfs, FileDataMustLieInLevel3) {
  // The last file's data ends exactly at the end of level 3, and the region
  // has no padding after it.
  const RomfsImage fs =
      build_romfs({{"first", "11"}, {"last", "2222"}}, RomfsOptions{0x20, 12, 1, "", false});
  // With padding after level 3, a file one byte too long would still lie inside the region, and
  // the case would not test both ends at once.
  ASSERT_EQ(fs.bytes.size(), fs.level3 + fs.level3_size);
  Outcome o = extract(fs.bytes);
  ASSERT_TRUE(o.ok) << o.message;
  EXPECT_EQ(o.tree, (Tree{{"first", "11"}, {"last", "2222"}}));

  const size_t last = fs.file_record("last");
  // "last" has 4 bytes, so 5 is one too many. The wrapping offset is 2^64 - 2: adding the size 4
  // in 64 bits gives 2, which looks in range, so the check must not rely on a plain sum.
  struct Case {
    const char *what;
    size_t at;
    uint64_t value;
  } cases[] = {
      {"one byte too long", last + 0x10, 5},
      {"offset past the data", last + 0x08, fs.level3_size},
      {"offset wrapping around", last + 0x08, ~uint64_t{0} - 1},
      {"size wrapping around", last + 0x10, ~uint64_t{0}},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> bytes = fs.bytes;
    put_u64(bytes, c.at, c.value);
    expect_failure(bytes, ORV_CTR_EXTRACT_FORMAT, "RomFS file data exceeds section", c.what);
  }
}

// Puts the same units into a folder name and a file name. The messages differ because a file's
// name and parent are reported together.
TEST_F(Romfs, RefusesUnsafeNames) {
  const RomfsImage fs = build_romfs({{"nnn/f", "1"}, {"mmm", "2"}});
  struct Case {
    const char *what;
    std::vector<uint16_t> units;  // three units, replacing "nnn" or "mmm"
  } cases[] = {
      {"high surrogate at the end", {'a', 'b', 0xD800}},
      {"high surrogate before a letter", {'a', 0xD800, 'b'}},
      {"lone low surrogate", {'a', 0xDC00, 'b'}},
      {"U+0000", {'a', 0, 'b'}},
      {"dots", {'.', '.', '.'}},
      {"slash", {'a', '/', 'b'}},
      {"backslash", {'a', '\\', 'b'}},
      {"device name", {'c', 'o', 'n'}},
      {"trailing dot", {'a', 'b', '.'}},
      {"control character", {'a', 0x1F, 'b'}},
  };
  for (const Case &c : cases) {
    RomfsImage folder = fs;
    // 24 is the size of a directory record's head; for the file below it is 32.
    set_units(folder, folder.dir_record("nnn"), 24, c.units);
    expect_failure(folder.bytes, ORV_CTR_EXTRACT_FORMAT, "unsafe RomFS directory name", c.what);
    RomfsImage file = fs;
    set_units(file, file.file_record("mmm"), 32, c.units);
    expect_failure(file.bytes, ORV_CTR_EXTRACT_FORMAT, "invalid RomFS file parent/name", c.what);
  }

  // Names that decode to "." and "..".
  for (std::string dots : {".", ".."}) {
    // The placeholder is as long as the dots, "n" or "nn", because set_units keeps the name
    // length.
    RomfsImage folder = build_romfs({{std::string(dots.size(), 'n') + "/f", "1"}});
    set_units(folder, folder.dir_record(std::string(dots.size(), 'n')), 24,
              std::vector<uint16_t>(dots.begin(), dots.end()));
    expect_failure(folder.bytes, ORV_CTR_EXTRACT_FORMAT, "unsafe RomFS directory name", dots);
  }

  // 255 CJK units make 765 bytes of UTF-8, too long for one component.
  std::string cjk;
  // In UTF-16 this is 510 bytes, the longest name the scan accepts, so it is the converted name
  // that gets refused.
  for (int i = 0; i < 255; i++) cjk += "\xE6\x97\xA5";
  expect_failure(build_romfs({{cjk, "x"}}).bytes, ORV_CTR_EXTRACT_FORMAT, "invalid RomFS file parent/name",
                 "765-byte name");

  // An empty name passes the scan but not the conversion: the file is the last
  // record, so dropping its 4 name bytes keeps the table filled exactly.
  RomfsImage empty = build_romfs({{"ab", "x"}});
  put_u32(empty.bytes, empty.file_record("ab") + 0x1C, 0);
  // "ab" takes 4 bytes in UTF-16. Left in the table, they would be scanned as the beginning of
  // another record.
  put_u32(empty.bytes, field(empty, 8), get_u32(empty.bytes, field(empty, 8)) - 4);
  expect_failure(empty.bytes, ORV_CTR_EXTRACT_FORMAT, "invalid RomFS file parent/name", "empty name");

  RomfsOptions named;
  named.root_name = "r";
  expect_failure(build_romfs({{"f", "x"}}, named).bytes, ORV_CTR_EXTRACT_FORMAT, "invalid RomFS root",
                 "root with a name");
}

// The messages contain the staging path, so these cases call extract() directly. The inspection
// must report the same collisions although it has put nothing on disk to collide with.
TEST_F(Romfs, NamesCollideFilesFirst) {
  std::vector<uint8_t> two_files = build_romfs({{"d/same", "1"}, {"d/same", "2"}}).bytes;
  Outcome o = extract(two_files);
  EXPECT_EQ(o.code, ORV_CTR_EXTRACT_IO);
  EXPECT_EQ(o.message, "cannot create new output file: " + o.stage + "/romfs/d/same");
  // The first file keeps its content; the second one neither replaces nor extends it.
  EXPECT_EQ(o.tree, (Tree{{"d", "/"}, {"d/same", "1"}}));

  // The folder comes first in the description, but files are written first.
  std::vector<uint8_t> file_and_folder = build_romfs({{"x/inner", "i"}, {"x", "file"}}).bytes;
  o = extract(file_and_folder);
  EXPECT_EQ(o.code, ORV_CTR_EXTRACT_FORMAT);
  EXPECT_EQ(o.message, "duplicate or invalid directory: " + o.stage + "/romfs/x");
  // The folder is refused before anything in it is handled, so x/inner is missing.
  EXPECT_EQ(o.tree, (Tree{{"x", "file"}}));
}

// The file itself does not count: a leaf inside the 64th folder is fine, and a 65th folder is
// refused.
TEST_F(Romfs, DepthLimitIs64BelowTheRoot) {
  std::string deepest;
  for (int i = 0; i < 64; i++) deepest += "d/";
  Outcome o = extract(build_romfs({{deepest + "leaf", "ok"}}).bytes);
  ASSERT_TRUE(o.ok) << o.message;
  EXPECT_EQ(o.tree.at(deepest + "leaf"), "ok");

  o = extract(build_romfs({{deepest + "d/leaf", "too deep"}}).bytes);
  EXPECT_EQ(o.code, ORV_CTR_EXTRACT_LIMIT);
  EXPECT_EQ(o.message, "RomFS exceeds depth/path limit");
  // Only the leaf's absence is checked; the folders above it may have been created before the
  // limit was met.
  EXPECT_EQ(o.tree.count(deepest + "d/leaf"), 0u);
}

// Both limits share one message. Components of up to 200 bytes need only about 18 folders for 3500
// bytes, far below the depth limit, so the path length decides here.
TEST_F(Romfs, PathLimitIs3500Bytes) {
  // Folders whose full path, staging folder included, is `length` bytes long.
  auto folders = [&](size_t length) {
    // Uses the number the next extract() will take, so folders() must be called directly before
    // the run it is meant for.
    std::string base = scratch / std::to_string(runs) + "/romfs";
    std::string relative;
    // `length` must be greater than the base's size, or this unsigned subtraction wraps.
    size_t left = length - base.size();
    while (left > 0) {
      // Each component costs its name plus one "/". With 202 bytes left, taking 200 would leave 1,
      // so it takes 199; the 2 bytes that remain become "/p".
      size_t take = std::min<size_t>(200, left - 1);
      if (left - (take + 1) == 1) take--;  // never leave a single byte (a bare "/")
      relative += (relative.empty() ? "" : "/") + std::string(take, 'p');
      left -= take + 1;
    }
    return relative;
  };
  std::string exact = folders(3500);
  Outcome o = extract(build_romfs({{exact + "/f", "ok"}}).bytes);
  ASSERT_TRUE(o.ok) << o.message;
  // The file's own path is 3502 bytes and still extracts, so the limit of 3500 is applied to the
  // folder's path.
  EXPECT_EQ((o.stage + "/romfs/" + exact).size(), 3500u);
  EXPECT_EQ(o.tree.at(exact + "/f"), "ok");

  // Computed anew, because the run number in the staging path has moved on since the first
  // extraction.
  std::string over = folders(3501);
  o = extract(build_romfs({{over + "/f", "no"}}).bytes);
  EXPECT_EQ((o.stage + "/romfs/" + over).size(), 3501u);
  EXPECT_EQ(o.code, ORV_CTR_EXTRACT_LIMIT);
  EXPECT_EQ(o.message, "RomFS exceeds depth/path limit");
}

}  // namespace
