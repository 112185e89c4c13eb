// The bundled sample: reproducible from its tool, and it extracts.
#include <gtest/gtest.h>

#include "child.h"
#include "tree.h"

TEST(Sample, ToolRewritesTheCommittedSampleByteForByte) {
  ScratchDir dir;
  ChildResult made = run_child({ORV_MAKE_SAMPLE, "sample", dir / "sample.cia"});
  ASSERT_EQ(made.status, 0) << made.err;
  std::string committed = read_bytes(std::string(ORV_SOURCE_DIR) + "/samples/sample.cia");
  ASSERT_FALSE(committed.empty());
  EXPECT_TRUE(read_bytes(dir / "sample.cia") == committed)
      << "run tools/orv-make-sample sample samples/sample.cia";
}

TEST(Sample, Extracts) {
  ScratchDir dir;
  std::string input = std::string(ORV_SOURCE_DIR) + "/samples/sample.cia";
  ChildResult result = run_child({ORV_TOOL_PATH, "-x", "--output", dir / "out", input});
  ASSERT_EQ(result.status, 0) << result.err;
  std::map<std::string, std::string> tree = read_tree(dir / "out");
  EXPECT_EQ(tree["romfs/data/\xf0\x9f\x8e\xae.txt"], "one surrogate pair\n");
  EXPECT_EQ(tree["exefs/.code"].size(), 10u * 4096);
  EXPECT_TRUE(
      tree.count("romfs/data/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e/\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88.txt"));
  EXPECT_FALSE(tree.count("contents/0000000a.app"));  // listed, not stored
  EXPECT_EQ(tree["romfs/saves"], "/");
}
