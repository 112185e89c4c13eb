// Extraction end to end: the built program on builder packages, the published
// tree checked byte for byte, with the progress lines and exit statuses.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "child.h"
#include "ctr_builder.h"
#include "romfs_builder.h"
#include "tree.h"

namespace {

std::string text(const Bytes &b, size_t at, size_t size) {
  return std::string((const char *)b.data() + at, size);
}

// A package with compressed code, a RomFS tree, a meta section and an absent content.
struct Sample {
  CiaPlan plan;
  CiaLayout at;
  Bytes bytes;
  Sample() {
    plan.title_id = 0x0004000000123400ULL;
    plan.title_version = 0x1020;
    plan.ncch.text = {0x00100000, 3, 0x2ff0};
    plan.ncch.ro = {0x00103000, 1, 0x800};
    plan.ncch.data = {0x00104000, 2, 0x1100};
    plan.ncch.bss = 0x1234;
    plan.ncch.stack = 0x8000;
    plan.ncch.code = pattern_bytes(0x5100, 0x21);  // ends inside the data segment's initialised part
    plan.ncch.compress = true;
    plan.ncch.files = {{"icon", pattern_bytes(0x240, 7)}, {"banner", pattern_bytes(0x123, 8)}};
    plan.ncch.romfs = build_romfs({{"a.txt", "alpha"},
                                   {"sub/deeper/b.bin", std::string(3000, 'b')},
                                   {"sub/empty.dat", ""},
                                   {"caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac/\xf0\x9f\x8e\xae", "pair"},
                                   {"nothing", RomfsEntry::folder}})
                          .bytes;
    plan.meta = pattern_bytes(0x500, 4);
    plan.contents = {ContentPlan{0x00000000, 0, 0, true, true, {}},
                     ContentPlan{0x0000000a, 1, 0, false, false, pattern_bytes(0x400, 2)},
                     ContentPlan{0x12345678, 2, 0, true, false, pattern_bytes(0x777, 3)}};
    bytes = build_cia(plan, &at);
  }
};

}  // namespace

TEST(Extraction, PublishedTreeByteForByte) {
  Sample s;
  ScratchDir dir;
  std::string input = dir / "game.cia";
  ASSERT_TRUE(write_package(input, s.bytes));
  std::string output = dir / "out";
  ChildResult result = run_child({ORV_TOOL_PATH, "-x", "--output", output, input});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "Extracting " + input + "\nExtracted " + output + "\n");
  EXPECT_EQ(result.err, "");

  const Bytes &b = s.bytes;
  const NcchLayout &n = s.at.ncch;
  // The code image: the expanded code, zero-padded to the three segments' pages.
  std::string code((const char *)s.plan.ncch.code.data(), s.plan.ncch.code.size());
  code.resize((3 + 1 + 2) * 4096, '\0');
  std::string input_hash = hex(sha256_of(b.data(), b.size()));
  std::string manifest =
      "format=1\nstate=extracted\ntitle_id=0004000000123400\ntitle_version=4128\ninput_sha256=" + input_hash +
      "\ncode_sha256=" + sha256_hex(code) +
      "\nentry=0x00100000\nstack_size=0x00008000\nbss_size=0x00001234\n"
      "text_address=0x00100000\ntext_pages=3\ntext_bytes=12272\n"
      "ro_address=0x00103000\nro_pages=1\nro_bytes=2048\n"
      "data_address=0x00104000\ndata_pages=2\ndata_bytes=4352\n";
  const std::map<std::string, std::string> expected = {
      {"contents", "/"},
      {"contents/00000000.app", text(b, s.at.contents[0].offset, s.at.contents[0].size)},
      {"contents/12345678.app", text(b, s.at.contents[2].offset, s.at.contents[2].size)},
      {"cia-header.bin", text(b, 0, 0x2020)},
      {"certificates.bin", text(b, s.at.cert.offset, s.at.cert.size)},
      {"ticket.bin", text(b, s.at.ticket.offset, s.at.ticket.size)},
      {"tmd.bin", text(b, s.at.tmd.offset, s.at.tmd.size)},
      {"metadata.bin", text(b, s.at.meta.offset, s.at.meta.size)},
      {"exefs", "/"},
      {"exefs/.code", code},
      {"exefs/icon", text(b, n.exefs_files[1].offset, n.exefs_files[1].size)},
      {"exefs/banner", text(b, n.exefs_files[2].offset, n.exefs_files[2].size)},
      {"ncch.bin", text(b, n.header, 0x200)},
      {"exheader.bin", text(b, n.exheader, 0x800)},
      {"romfs", "/"},
      {"romfs/a.txt", "alpha"},
      {"romfs/sub", "/"},
      {"romfs/sub/empty.dat", ""},
      {"romfs/sub/deeper", "/"},
      {"romfs/sub/deeper/b.bin", std::string(3000, 'b')},
      {"romfs/caf\xc3\xa9", "/"},
      {"romfs/caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac", "/"},
      {"romfs/caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac/\xf0\x9f\x8e\xae", "pair"},
      {"romfs/nothing", "/"},
      {"manifest.ini", manifest},
  };
  std::map<std::string, std::string> tree = read_tree(output);
  EXPECT_EQ(tree.size(), expected.size());
  for (const auto &[name, content] : expected) {
    auto found = tree.find(name);
    if (found == tree.end()) {
      ADD_FAILURE() << "missing " << name;
    } else {
      EXPECT_TRUE(found->second == content)
          << name << ": " << found->second.size() << " bytes, want " << content.size();
    }
  }
  for (const auto &[name, content] : tree) EXPECT_TRUE(expected.count(name)) << "unexpected " << name;
  EXPECT_TRUE(entries_starting_with(dir.path, ".orv-").empty());
}

TEST(Extraction, DefaultNameStatusesAndSecondRun) {
  Sample s;
  ScratchDir dir;
  std::string input = dir / "game.cia";
  ASSERT_TRUE(write_package(input, s.bytes));
  std::string work = dir / "data/work/3ds";
  std::string output = work + "/0004000000123400-" + hex(sha256_of(s.bytes.data(), s.bytes.size()));
  const std::string stage_2b =
      "orvalis-3ds: extraction complete; ARM11 static compilation/execution is not implemented (stage 2b).\n";

  // Without -x: the stage 2b message and status 3. --repo names the data folder.
  ChildResult first = run_child({ORV_TOOL_PATH, "--model", "new", "--repo", dir / "data", input});
  EXPECT_EQ(first.status, 3) << first.err;
  EXPECT_EQ(first.out, "Extracting " + input + "\nExtracted " + output + "\n");
  EXPECT_EQ(first.err, stage_2b);
  EXPECT_TRUE(read_tree(output).count("manifest.ini"));

  // A second run refuses the existing output and changes nothing.
  auto before = read_tree(dir.path);
  ChildResult second = run_child({ORV_TOOL_PATH, "-x", "--repo", dir / "data", input});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "Extracting " + input + "\n");
  EXPECT_EQ(second.err,
            "orvalis-3ds: output already exists; no cache reuse or overwrite: " + absolute_of(output) + "\n");
  EXPECT_EQ(read_tree(dir.path), before);

  // An output named through --output that exists, even as a file, is refused.
  ASSERT_TRUE(write_bytes(dir / "taken", "x"));
  ChildResult taken = run_child({ORV_TOOL_PATH, "-x", "--output", dir / "taken", input});
  EXPECT_EQ(taken.status, 1);
  EXPECT_EQ(taken.err, "orvalis-3ds: output already exists; no cache reuse or overwrite: " +
                           absolute_of(dir / "taken") + "\n");
}

TEST(Extraction, RefusalsMapToStatuses) {
  struct {
    const char *what;
    void (*change)(CiaPlan &);
    int status;
    std::string err;
  } cases[] = {
      {"encrypted content", [](CiaPlan &c) { c.contents[0].type = 1; }, 3,
       "orvalis-3ds: encrypted CIA content is not supported\n"},
      {"system title", [](CiaPlan &c) { c.title_id = 0x0004013000001234ULL; }, 3,
       "orvalis-3ds: only applications, demos, download-play children, updates and DLC are supported; not "
       "system titles\n"},
      {"bad header", [](CiaPlan &c) { c.version = 1; }, 1,
       "orvalis-3ds: unsupported CIA header/type/version\n"},
      {"encrypted NCCH", [](CiaPlan &c) { c.ncch.flags = 0; }, 3,
       "orvalis-3ds: encrypted NCCH is not supported\n"},
      {"short code", [](CiaPlan &c) { c.ncch.code.resize(0x2000); }, 1,
       "orvalis-3ds: code is shorter than process segments\n"},
  };
  for (const auto &c : cases) {
    CiaPlan plan;
    c.change(plan);
    ScratchDir dir;
    std::string input = dir / "game.cia";
    ASSERT_TRUE(write_package(input, build_cia(plan)));
    ChildResult result = run_child({ORV_TOOL_PATH, "-x", "--output", dir / "out", input});
    EXPECT_EQ(result.status, c.status) << c.what;
    EXPECT_EQ(result.out, "Extracting " + input + "\n") << c.what;
    EXPECT_EQ(result.err, c.err) << c.what;
    EXPECT_EQ(read_tree(dir.path).size(), 1u) << c.what << ": only the input remains";
  }
}
