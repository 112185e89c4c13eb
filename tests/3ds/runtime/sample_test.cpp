// The bundled samples: one title in each container, reproducible from their
// tool, and they extract to the same NCCH tree.
#include <gtest/gtest.h>

#include "child.h"
#include "tree.h"

static const char *const containers[] = {"cia", "3ds", "cxi"};

static std::string sample_path(const std::string &suffix) {
  return std::string(ORV_SOURCE_DIR) + "/samples/sample." + suffix;
}

TEST(Sample, ToolRewritesTheCommittedSamplesByteForByte) {
  ScratchDir dir;
  for (const char *suffix : containers) {
    std::string made_path = dir / (std::string("sample.") + suffix);
    ChildResult made = run_child({ORV_MAKE_SAMPLE, "sample", made_path});
    ASSERT_EQ(made.status, 0) << made.err;
    std::string committed = read_bytes(sample_path(suffix));
    ASSERT_FALSE(committed.empty()) << suffix;
    EXPECT_TRUE(read_bytes(made_path) == committed)
        << "run build/release/tools/orv-make-sample sample samples/sample." << suffix;
  }
}

// The sample title's update and DLC, each from its own kind of the tool.
TEST(Sample, ToolRewritesTheCommittedUpdateAndDlcByteForByte) {
  ScratchDir dir;
  for (const char *kind : {"update", "dlc"}) {
    std::string name = std::string("sample-") + kind + ".cia";
    ChildResult made = run_child({ORV_MAKE_SAMPLE, kind, dir / name});
    ASSERT_EQ(made.status, 0) << made.err;
    std::string committed = read_bytes(std::string(ORV_SOURCE_DIR) + "/samples/" + name);
    ASSERT_FALSE(committed.empty()) << name;
    EXPECT_TRUE(read_bytes(dir / name) == committed)
        << "run tools/orv-make-sample " << kind << " samples/" << name;
  }
}

// The update's code and files are its own, its ExHeader names the game; the
// DLC's items are extracted by content index, and both name the game.
TEST(Sample, UpdateAndDlcExtractBesideTheGame) {
  ScratchDir dir;
  std::map<std::string, std::map<std::string, std::string>> trees;
  for (const char *kind : {"update", "dlc"}) {
    std::string input = std::string(ORV_SOURCE_DIR) + "/samples/sample-" + kind + ".cia";
    ChildResult result = run_child({ORV_TOOL_PATH, "-x", "--quiet", "--output", dir / kind, input});
    ASSERT_EQ(result.status, 0) << kind << ": " << result.err;
    trees[kind] = read_tree(dir / kind);
  }
  std::map<std::string, std::string> &update = trees["update"], &dlc = trees["dlc"];
  EXPECT_EQ(update["exefs/.code"].size(), 11u * 4096);
  EXPECT_EQ(update["romfs/readme.txt"], "The sample package's update.\n");
  EXPECT_EQ(update["exheader.bin"].substr(0x200, 8), std::string("\x00\xd5\xf3\x0f\x00\x00\x04\x00", 8));
  EXPECT_NE(
      update["manifest.ini"].find("title_version=2080\ntitle_kind=update\nbase_title_id=000400000ff3d500\n"),
      std::string::npos);

  EXPECT_EQ(dlc["romfs/0000/content.lst"], "1 bonus stage\n2 bonus sprites\n5 bonus music\n");
  EXPECT_EQ(dlc["romfs/0001/stage/bonus.txt"], "A bonus stage.\n");
  EXPECT_EQ(dlc["romfs/0005/music/empty"], "/");
  EXPECT_EQ(dlc["exefs/icon"].size(), 0x36c0u);
  EXPECT_FALSE(dlc.count("romfs/0002") || dlc.count("contents/00000002.app"));  // listed, not stored
  EXPECT_FALSE(dlc.count("ncch.bin") || dlc.count("exheader.bin") || dlc.count("exefs/.code"));
  std::string manifest = dlc["manifest.ini"];
  EXPECT_NE(manifest.find("title_kind=dlc\nbase_title_id=000400000ff3d500\n"), std::string::npos);
  EXPECT_EQ(manifest.substr(manifest.size() - 25), "\ncontents=0000,0001,0005\n");
  EXPECT_EQ(manifest.find("code_sha256"), std::string::npos);
}

TEST(Sample, Extracts) {
  ScratchDir dir;
  ChildResult result = run_child({ORV_TOOL_PATH, "-x", "--output", dir / "out", sample_path("cia")});
  ASSERT_EQ(result.status, 0) << result.err;
  std::map<std::string, std::string> tree = read_tree(dir / "out");
  EXPECT_EQ(tree["romfs/data/\xf0\x9f\x8e\xae.txt"], "one surrogate pair\n");
  EXPECT_EQ(tree["exefs/.code"].size(), 10u * 4096);
  EXPECT_TRUE(
      tree.count("romfs/data/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e/\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88.txt"));
  EXPECT_FALSE(tree.count("contents/0000000a.app"));  // listed, not stored
  EXPECT_EQ(tree["romfs/saves"], "/");
}

// A sample cut in half, as an interrupted download leaves it: the message
// that refuses it names where the file ends.
TEST(Sample, CutInHalfIsCalledTruncated) {
  const std::pair<const char *, const char *> cases[] = {
      {"cia", "CIA section exceeds input size"},
      {"3ds", "invalid cartridge partition range"},
      {"cxi", "invalid NCCH section range"},
      {"3dsx", "invalid 3DSX SMDH/RomFS range"},
  };
  ScratchDir dir;
  for (const auto &[suffix, message] : cases) {
    std::string whole = read_bytes(sample_path(suffix));
    std::string input = dir / (std::string("half.") + suffix);
    ASSERT_TRUE(write_bytes(input, whole.substr(0, whole.size() / 2)));
    ChildResult result = run_child({ORV_TOOL_PATH, "-x", "--output", dir / suffix, input});
    EXPECT_EQ(result.status, 1) << suffix;
    EXPECT_EQ(result.err, "orvalis-3ds: " + std::string(message) + " (the file ends at " +
                              std::to_string(whole.size() / 2) + " bytes: truncated?)\n");
    EXPECT_FALSE(entry_exists(dir / suffix)) << suffix;
  }
}

// Everything below the container's own files is the NCCH's extraction, and
// the manifests differ only in the input's hash.
TEST(Sample, EveryContainerGivesTheSameNcchTree) {
  ScratchDir dir;
  std::map<std::string, std::map<std::string, std::string>> trees;
  for (const char *suffix : containers) {
    std::string output = dir / suffix;
    ChildResult result = run_child({ORV_TOOL_PATH, "-x", "--quiet", "--output", output, sample_path(suffix)});
    ASSERT_EQ(result.status, 0) << suffix << ": " << result.err;
    std::map<std::string, std::string> ncch;
    for (const auto &[path, bytes] : read_tree(output)) {
      bool shared = path == "ncch.bin" || path == "exheader.bin" || path.rfind("exefs", 0) == 0 ||
                    path.rfind("romfs", 0) == 0;
      if (shared) ncch[path] = bytes;
    }
    std::string manifest = read_tree(output)["manifest.ini"];
    size_t hash = manifest.find("input_sha256=");
    ASSERT_NE(hash, std::string::npos);
    ncch["manifest.ini without input_sha256"] = manifest.erase(hash, manifest.find('\n', hash) - hash);
    trees[suffix] = ncch;
  }
  // exefs/ and its three files, ncch.bin, exheader.bin, 13 RomFS entries, the manifest.
  EXPECT_EQ(trees["cia"].size(), 20u);
  EXPECT_EQ(trees["3ds"], trees["cia"]);
  EXPECT_EQ(trees["cxi"], trees["cia"]);

  // The container files of each.
  std::map<std::string, std::string> card = read_tree(dir / "3ds");
  EXPECT_EQ(card["ncsd.bin"].size(), 0x4000u);
  EXPECT_EQ(card["partitions/0.cxi"], read_bytes(sample_path("cxi")));
  std::map<std::string, std::string> cxi = read_tree(dir / "cxi");
  EXPECT_FALSE(cxi.count("ncsd.bin") || cxi.count("partitions") || cxi.count("contents"));
}

TEST(Sample, ToolRewritesTheCommitted3dsxByteForByte) {
  ScratchDir dir;
  ChildResult made = run_child({ORV_MAKE_SAMPLE, "3dsx", dir / "sample.3dsx"});
  ASSERT_EQ(made.status, 0) << made.err;
  std::string committed = read_bytes(std::string(ORV_SOURCE_DIR) + "/samples/sample.3dsx");
  ASSERT_FALSE(committed.empty());
  EXPECT_TRUE(read_bytes(dir / "sample.3dsx") == committed)
      << "run tools/orv-make-sample 3dsx samples/sample.3dsx";
}

static uint32_t word_at(const std::string &bytes, size_t at) {
  uint32_t word = 0;
  for (int i = 3; i >= 0; i--) word = word << 8 | (uint8_t)bytes[at + i];
  return word;
}

// The sample's program: code at 0x00100000 (3 pages), rodata at 0x00103000,
// data at 0x00104000 with its BSS to 0x00107300. Every word the tool planted
// holds its load address; every other byte of the image is as stored.
TEST(Sample, ThreedsxImageHoldsThePlantedAddresses) {
  const struct {
    size_t at;  // in the image
    uint32_t address;
    const char *what;
  } planted[] = {
      {0x0100, 0x00103010, "code -> rodata"},
      {0x0104, 0x00104020, "code -> data"},
      {0x0200, 0x00002e40, "code -> rodata, relative"},
      {0x0204, 0x7ffffe0c, "code -> code, relative, bit 31 cleared"},
      {0x3000, 0x00100000, "rodata -> the entry point"},
      {0x3004, 0x00101234, "rodata -> code"},
      {0x3080, 0x00107300, "rodata -> the end of the BSS"},
      {0x3084, 0x00108000, "rodata -> the end of the program's pages"},
      {0x4000, 0x00103000, "data -> rodata"},
      {0x4008, 0x00103100, "data -> rodata"},
      {0x50fc, 0x00100020, "data -> code"},
      {0x4020, 0xffffbfe0, "data -> code, relative"},
  };
  std::string input = std::string(ORV_SOURCE_DIR) + "/samples/sample.3dsx";
  ScratchDir dir;
  ChildResult result = run_child({ORV_TOOL_PATH, "-x", "--output", dir / "out", input});
  ASSERT_EQ(result.status, 0) << result.err;
  std::map<std::string, std::string> tree = read_tree(dir / "out");
  const std::string &image = tree["exefs/.code"];
  ASSERT_EQ(image.size(), 6u * 4096);
  for (const auto &p : planted) EXPECT_EQ(word_at(image, p.at), p.address) << p.what;

  // The segments as stored, after the 0x2C-byte header and three 8-byte relocation headers.
  std::string file = read_bytes(input);
  std::string expected(image.size(), '\0');
  const size_t stored = 0x2C + 3 * 8;
  expected.replace(0x0000, 0x2345, file, stored, 0x2345);
  expected.replace(0x3000, 0x0876, file, stored + 0x2345, 0x0876);
  expected.replace(0x4000, 0x1100, file, stored + 0x2345 + 0x876, 0x1100);
  for (const auto &p : planted) expected.replace(p.at, 4, image, p.at, 4);
  EXPECT_TRUE(image == expected) << "a word changed that was not planted";
  EXPECT_EQ(tree["3dsx-header.bin"], file.substr(0, stored));
  EXPECT_EQ(tree["exefs/icon"].substr(0, 4), "SMDH");
  EXPECT_EQ(tree["romfs/readme.txt"], "A 3DSX sample for orvalis-3ds.\n");
  EXPECT_EQ(tree["romfs/sound"], "/");

  // A second run is refused: the output exists.
  ChildResult again = run_child({ORV_TOOL_PATH, "-x", "--output", dir / "out", input});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "orvalis-3ds: output already exists; no cache reuse or overwrite: " +
                           absolute_of(dir / "out") + "\n");
  EXPECT_EQ(read_tree(dir / "out"), tree);
}
