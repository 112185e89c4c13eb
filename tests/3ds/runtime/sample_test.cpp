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
