// Packages made by other people's tools: what must come out of them.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "child.h"
#include "tree.h"

static std::string real_fixture(const std::string &name) {
  std::string path = std::string(ORV_SHARED_DIR) + "/fixtures/real/" + name;
  return entry_exists(path) ? path : "";
}

TEST(RealPackages, HomebrewWithCompressedCodeAndRomfsExtracts) {
  std::string input = real_fixture("CaptureAssistant.cia");
  if (input.empty()) GTEST_SKIP() << "shared fixtures are not present";
  ScratchDir dir;
  std::string output = dir / "out";
  ChildResult result = run_child({ORV_TOOL_PATH, "-x", "--output", output, input});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "Extracting " + input + "\nExtracted " + output + "\n");

  EXPECT_EQ(sha256_hex(read_bytes(input)),
            "8d8ab49a3f5d11b46411411cb7d31d0ce12cb4d67a4275e697729a67f8a1e014");
  const std::map<std::string, std::string> expected = {
      {"contents/69e935f4.app", "217b0abb430e20578ecd8bca053601f4914ef7893174d9c4f4498cfa6e870fa9"},
      {"exefs/.code", "51438ba046c36b1c74abf2bfa765a7a4de8ed907551fddf31c5f7d25db4a57d0"},
      {"exefs/banner", "c3bcec8f484692b5daeb1a2875b12c31be2f3b7302883a7270d3d10308664f7f"},
      {"exefs/icon", "6879c607bd36595898e6ece36ef9059ed040269cec9ea5fcfc5b583ac5982861"},
      {"exefs/logo", "2a98c49d919e254e15dc213cab47a800ed63b248dcd43119e8fb82d9e62ae51c"},
      {"romfs/index.lua", "41fce04a84d2a05fe2e6e168dc56a3a6d094d65b651c886f42e7ddc138c45e4c"},
  };
  std::map<std::string, std::string> tree = read_tree(output);
  for (const auto &[name, digest] : expected) {
    ASSERT_TRUE(tree.count(name)) << name;
    EXPECT_EQ(sha256_hex(tree[name]), digest) << name;
  }
  EXPECT_EQ(tree["exefs/.code"].size(), 3137536u);  // (367 + 233 + 166) pages of 4096 bytes
  for (const char *name : {"cia-header.bin", "certificates.bin", "ticket.bin", "tmd.bin", "metadata.bin",
                           "ncch.bin", "exheader.bin", "manifest.ini"})
    EXPECT_TRUE(tree.count(name)) << name;

  const std::string manifest = tree["manifest.ini"];
  EXPECT_EQ(manifest.substr(0, 56), "format=1\nstate=extracted\ntitle_id=0004000000686200\ntitle");
  EXPECT_NE(
      manifest.find("\ninput_sha256=8d8ab49a3f5d11b46411411cb7d31d0ce12cb4d67a4275e697729a67f8a1e014\n"),
      std::string::npos);
  EXPECT_NE(manifest.find("\ncode_sha256=51438ba046c36b1c74abf2bfa765a7a4de8ed907551fddf31c5f7d25db4a57d0\n"),
            std::string::npos);
  const char *lines[] = {"entry=0x00100000",        "stack_size=0x00040000", "bss_size=0x000a1214",
                         "text_address=0x00100000", "text_pages=367",        "text_bytes=1499388",
                         "ro_address=0x0026f000",   "ro_pages=233",          "ro_bytes=951064",
                         "data_address=0x00358000", "data_pages=166",        "data_bytes=676396"};
  for (const char *line : lines)
    EXPECT_NE(manifest.find(std::string("\n") + line + "\n"), std::string::npos) << line;
  EXPECT_TRUE(entries_starting_with(dir.path, ".orv-").empty());
}

TEST(RealPackages, MissingRomfsFlagIsRefusedAndNothingIsLeft) {
  std::string input = real_fixture("ciabuilder_homebrew.cia");
  if (input.empty()) GTEST_SKIP() << "shared fixtures are not present";
  ScratchDir dir;
  std::string output = dir / "out";
  ChildResult result = run_child({ORV_TOOL_PATH, "-x", "--output", output, input});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "Extracting " + input + "\n");
  EXPECT_EQ(result.err, "orvalis-3ds: missing ExeFS or inconsistent RomFS flag\n");
  EXPECT_TRUE(read_tree(dir.path).empty());  // no output, no staging folder
}
