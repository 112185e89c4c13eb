#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "agreement.h"
#include "child.h"
#include "ctr_builder.h"
#include "internal.h"
#include "romfs_builder.h"
#include "tree.h"

namespace {

using Tree = std::map<std::string, std::string>;
using Patch = std::function<void(Bytes &, const CiaLayout &)>;
using Adjust = std::function<void(CiaPlan &)>;
const OrvCtrExtractResult FORMAT = ORV_CTR_EXTRACT_FORMAT;
const OrvCtrExtractResult UNSUPPORTED = ORV_CTR_EXTRACT_UNSUPPORTED;

struct Extraction {
  bool ok = false;
  OrvCtrExtractResult code = ORV_CTR_EXTRACT_OK;
  std::string message;
  Tree tree;  // the staging folder afterwards
  Bytes package;
};

// Builds the package, applies `patch` and recomputes the hashes from `refresh`
// up, loads the container and extracts its NCCH into an empty staging folder.
Extraction run(const CiaPlan &plan, const Patch &patch = {}, Refresh refresh = Refresh::ncch) {
  Extraction e;
  CiaLayout at;
  e.package = build_cia(plan, &at);
  if (patch) {
    patch(e.package, at);
    refresh_hashes(e.package, at, refresh);
  }
  ScratchDir dir;
  EXPECT_TRUE(write_package(dir / "package.cia", e.package));
  std::string stage = dir / "stage";
  EXPECT_TRUE(make_dir(stage));
  InputFile in(dir / "package.cia");
  CtrPackage cia{};
  bool loaded = ctr_cia_load(&in.reader, &cia);
  EXPECT_TRUE(loaded) << in.error;
  e.ok = loaded && ctr_ncch_extract(&in.reader, &cia, stage.c_str());
  ctr_package_free(&cia);
  e.code = in.reader.result;
  e.message = in.error;
  e.tree = read_tree(stage);
  return e;
}

std::string text_of(const Bytes &b, size_t at, size_t size) {
  return std::string(b.begin() + at, b.begin() + at + size);
}
std::string text_of(const Bytes &b) { return std::string(b.begin(), b.end()); }

CiaPlan with(const Adjust &adjust) {
  CiaPlan plan;
  adjust(plan);
  return plan;
}

struct Failure {
  const char *what;
  Adjust adjust;  // may be null
  Patch patch;    // may be null
  OrvCtrExtractResult code;
  const char *message;
  Refresh refresh = Refresh::ncch;
};

void expect_failures(const std::vector<Failure> &cases) {
  for (const Failure &c : cases) {
    CiaPlan plan;
    if (c.adjust) c.adjust(plan);
    Extraction e = run(plan, c.patch, c.refresh);
    EXPECT_FALSE(e.ok) << c.what;
    EXPECT_EQ(e.code, c.code) << c.what;
    EXPECT_EQ(e.message, c.message) << c.what;
    expect_inspection_agrees(e.package, c.what);
  }
}

void expect_passes(const std::vector<std::pair<const char *, Adjust>> &cases) {
  for (const auto &[what, adjust] : cases) {
    Extraction e = run(with(adjust));
    EXPECT_TRUE(e.ok) << what << ": " << e.message;
    expect_inspection_agrees(e.package, what);
  }
}

// Header field of the NCCH, ExHeader field, ExeFS header byte: absolute offsets.
size_t header(const CiaLayout &at, size_t field) { return at.ncch.header + field; }
size_t exheader(const CiaLayout &at, size_t field) { return at.ncch.exheader + field; }
size_t exefs(const CiaLayout &at, size_t field) { return at.ncch.exefs.offset + field; }

// Changes the ExeFS hash of entry i and recomputes the superblock hash over
// the ExeFS header, so only the file check can notice (with Refresh::contents).
void break_file_hash(Bytes &b, const CiaLayout &l, size_t i) {
  b[exefs(l, 0x1E0 - 32 * i)] ^= 1;
  Bytes digest = sha256_of(&b[l.ncch.exefs.offset], 0x200);
  memcpy(&b[header(l, 0x1C0)], digest.data(), 32);
}

TEST(Ncch, ExtractsFilesInOrderWithManifest) {
  CiaPlan plan;
  plan.title_version = 0x1020;
  plan.ncch.files = {{"icon", pattern_bytes(0x240, 7)},
                     {"abcdefgh", pattern_bytes(0x10, 8)},
                     {"zero", {}},
                     {"banner", pattern_bytes(0x500, 9)}};
  CiaLayout at;
  build_cia(plan, &at);
  Extraction e = run(plan);
  ASSERT_TRUE(e.ok) << e.message;
  const Bytes &package = e.package;

  const std::string code = text_of(plan.ncch.code);
  std::map<std::string, std::string> expected = {
      {"exefs", "/"},
      {"exefs/.code", code},
      {"exefs/icon", text_of(plan.ncch.files[0].data)},
      {"exefs/abcdefgh", text_of(plan.ncch.files[1].data)},
      {"exefs/zero", ""},
      {"exefs/banner", text_of(plan.ncch.files[3].data)},
      {"ncch.bin", text_of(package, at.ncch.header, 0x200)},
      {"exheader.bin", text_of(package, at.ncch.exheader, 0x800)},
      {"romfs", "/"},
  };
  char manifest[2048];
  snprintf(manifest, sizeof manifest,
           "format=1\nstate=extracted\ntitle_id=0004000000abc000\ntitle_version=4128\ninput_sha256=%s\n"
           "code_sha256=%s\nentry=0x00100000\nstack_size=0x00004000\nbss_size=0x00001000\n"
           "text_address=0x00100000\ntext_pages=1\ntext_bytes=4096\nro_address=0x00101000\nro_pages=1\n"
           "ro_bytes=4096\ndata_address=0x00102000\ndata_pages=1\ndata_bytes=4096\n",
           sha256_hex(text_of(package)).c_str(), sha256_hex(code).c_str());
  expected["manifest.ini"] = manifest;
  EXPECT_EQ(e.tree, expected);
}

TEST(Ncch, CodeImageIsZeroFilledToSegmentSizes) {
  // Segments of 0x3000 bytes; the code must reach 0x2800 (through data bytes).
  const Bytes full = pattern_bytes(0x3000, 3);
  for (bool compress : {false, true}) {
    for (size_t size : {0x2800, 0x2C00, 0x3000}) {
      SCOPED_TRACE(testing::Message() << "compress " << compress << " size " << size);
      CiaPlan plan;
      plan.ncch.data = {0x00102000, 1, 0x800};
      plan.ncch.code = Bytes(full.begin(), full.begin() + (std::ptrdiff_t)size);
      plan.ncch.compress = compress;
      plan.ncch.compress_head = 0x100;
      Extraction e = run(plan);
      ASSERT_TRUE(e.ok) << e.message;
      std::string image = text_of(plan.ncch.code) + std::string(0x3000 - size, '\0');
      EXPECT_EQ(e.tree["exefs/.code"], image);
      EXPECT_NE(e.tree["manifest.ini"].find("code_sha256=" + sha256_hex(image) + "\n"), std::string::npos);
    }
  }
  expect_failures({
      {"uncompressed, one byte short",
       [&](CiaPlan &s) {
         s.ncch.data = {0x00102000, 1, 0x800};
         s.ncch.code = Bytes(full.begin(), full.begin() + 0x27FF);
       },
       nullptr, FORMAT, "code is shorter than process segments"},
      {"compressed, one byte short",
       [&](CiaPlan &s) {
         s.ncch.data = {0x00102000, 1, 0x800};
         s.ncch.code = Bytes(full.begin(), full.begin() + 0x27FF);
         s.ncch.compress = true;
       },
       nullptr, FORMAT, "code is shorter than process segments"},
      {"uncompressed, one byte too long", [&](CiaPlan &s) { s.ncch.code = pattern_bytes(0x3001); }, nullptr,
       FORMAT, "code exceeds process segment sizes"},
      {"compressed, one byte too long",
       [&](CiaPlan &s) {
         s.ncch.code = pattern_bytes(0x3001);
         s.ncch.compress = true;
       },
       nullptr, FORMAT, "BLZ expansion exceeds segment sizes"},
      {"compressed, seven bytes",
       [](CiaPlan &s) {
         s.ncch.code = Bytes(7, 0);
         s.ncch.compressed = true;
       },
       nullptr, FORMAT, "BLZ expansion exceeds segment sizes"},
  });
}

TEST(Ncch, CompressedCodeIsCheckedBeforeItsHash) {
  CiaPlan plan;
  plan.ncch.compress = true;
  CiaLayout at;
  build_cia(plan, &at);
  const Place code = at.ncch.exefs_files[0];
  // Top below 8: the stream is refused, even though the hash would fail too.
  Extraction bad = run(
      plan, [&](Bytes &b, const CiaLayout &) { b[code.offset + code.size - 5] = 0x07; }, Refresh::contents);
  EXPECT_EQ(bad.code, FORMAT);
  EXPECT_EQ(bad.message, "invalid ExeFS BLZ stream");
  EXPECT_EQ(bad.tree.count("exefs"), 0u);

  // A valid stream whose hash is wrong is caught when .code is written.
  Extraction hash = run(
      plan, [&](Bytes &b, const CiaLayout &l) { break_file_hash(b, l, 0); }, Refresh::contents);
  EXPECT_EQ(hash.message, "archive SHA-256 mismatch");
  EXPECT_EQ(hash.tree, (Tree{{"exefs", "/"}}));
}

TEST(Ncch, HeaderChecks) {
  expect_passes({
      {"content type 0x03", [](CiaPlan &s) { s.ncch.content_type = 0x03; }},
      {"content type with high bits", [](CiaPlan &s) { s.ncch.content_type = 0xE3; }},
  });
  expect_failures({
      {"magic", nullptr, [](Bytes &b, const CiaLayout &l) { b[header(l, 0x100)] = 'X'; }, UNSUPPORTED,
       "boot content is not NCCH"},
      {"platform 2", [](CiaPlan &s) { s.ncch.platform = 2; }, nullptr, UNSUPPORTED,
       "unsupported NCCH media unit/platform"},
      {"media unit exponent 1", [](CiaPlan &s) { s.ncch.unit_exponent = 1; }, nullptr, UNSUPPORTED,
       "unsupported NCCH media unit/platform"},
      {"encrypted", [](CiaPlan &s) { s.ncch.flags = 0x00; }, nullptr, UNSUPPORTED,
       "encrypted NCCH is not supported"},
      {"content type 0x06", [](CiaPlan &s) { s.ncch.content_type = 0x06; }, nullptr, UNSUPPORTED,
       "boot NCCH is not an executable application"},
      {"content type 0x0A", [](CiaPlan &s) { s.ncch.content_type = 0x0A; }, nullptr, UNSUPPORTED,
       "boot NCCH is not an executable application"},
      {"content type 0x12", [](CiaPlan &s) { s.ncch.content_type = 0x12; }, nullptr, UNSUPPORTED,
       "boot NCCH is not an executable application"},
      {"content size one unit short", nullptr,
       [](Bytes &b, const CiaLayout &l) {
         put_le32(b, header(l, 0x104), ctr_le32(&b[header(l, 0x104)]) - 1);
       },
       FORMAT, "NCCH size/title/ExHeader mismatch"},
      {"program ID", [](CiaPlan &s) { s.ncch.program_id = 0x0004000000ABC001; }, nullptr, FORMAT,
       "NCCH size/title/ExHeader mismatch"},
      {"ExHeader size", nullptr, [](Bytes &b, const CiaLayout &l) { put_le32(b, header(l, 0x180), 0x800); },
       FORMAT, "NCCH size/title/ExHeader mismatch"},
  });
}

TEST(Ncch, SectionChecks) {
  const Bytes romfs = build_romfs({{"f", "romfs data"}}).bytes;
  auto with_romfs = [romfs](CiaPlan &s) { s.ncch.romfs = romfs; };
  // Section i's offset and size fields: plain, logo, ExeFS, RomFS.
  auto offset_of = [](const CiaLayout &l, int i) {
    return header(l, 0x190 + 8 * (size_t)i + (i == 3 ? 8 : 0));
  };
  auto set = [offset_of](Bytes &b, const CiaLayout &l, int i, uint32_t offset, uint32_t size) {
    put_le32(b, offset_of(l, i), offset);
    put_le32(b, offset_of(l, i) + 4, size);
  };

  Extraction touching = run(with(with_romfs));
  ASSERT_TRUE(touching.ok) << touching.message;
  EXPECT_EQ(touching.tree["romfs/f"], "romfs data");

  Extraction empty_at_4 = run(CiaPlan{}, [&](Bytes &b, const CiaLayout &l) { set(b, l, 0, 4, 0); });
  EXPECT_TRUE(empty_at_4.ok) << empty_at_4.message;

  expect_failures({
      {"plain region at unit 4", nullptr, [&](Bytes &b, const CiaLayout &l) { set(b, l, 0, 4, 1); }, FORMAT,
       "invalid NCCH section range"},
      {"logo region past the end", nullptr,
       [&](Bytes &b, const CiaLayout &l) { set(b, l, 1, (uint32_t)(l.ncch.ncch.size / 0x200), 1); }, FORMAT,
       "invalid NCCH section range"},
      {"empty section starting past the end", nullptr,
       [&](Bytes &b, const CiaLayout &l) { set(b, l, 1, (uint32_t)(l.ncch.ncch.size / 0x200) + 1, 0); },
       FORMAT, "invalid NCCH section range"},
      {"ExeFS running past the end", nullptr,
       [&](Bytes &b, const CiaLayout &l) {
         size_t exefs_start = l.ncch.exefs.offset - l.ncch.ncch.offset;
         put_le32(b, offset_of(l, 2) + 4, (uint32_t)((l.ncch.ncch.size - exefs_start) / 0x200) + 1);
       },
       FORMAT, "invalid NCCH section range"},
      {"huge offset", nullptr, [&](Bytes &b, const CiaLayout &l) { set(b, l, 0, 0xFFFFFFFF, 0xFFFFFFFF); },
       FORMAT, "invalid NCCH section range"},
      {"ExeFS one unit into the RomFS", with_romfs,
       [&](Bytes &b, const CiaLayout &l) {
         put_le32(b, offset_of(l, 2) + 4, (uint32_t)(l.ncch.exefs.size / 0x200) + 1);
       },
       FORMAT, "overlapping NCCH sections"},
      {"logo inside the plain region", nullptr,
       [&](Bytes &b, const CiaLayout &l) {
         set(b, l, 0, 5, 1);
         set(b, l, 1, 5, 1);
       },
       FORMAT, "overlapping NCCH sections"},
      {"no ExeFS", nullptr, [&](Bytes &b, const CiaLayout &l) { set(b, l, 2, 5, 0); }, FORMAT,
       "missing ExeFS or inconsistent RomFS flag"},
      {"RomFS flag set with a RomFS", with_romfs,
       [&](Bytes &b, const CiaLayout &l) { b[header(l, 0x18F)] |= 0x02; }, FORMAT,
       "missing ExeFS or inconsistent RomFS flag"},
  });

  // A RomFS size of 0 means no RomFS, whatever the flag says, as several
  // homebrew build tools leave it.
  Extraction flag_clear =
      run(CiaPlan{}, [&](Bytes &b, const CiaLayout &l) { b[header(l, 0x18F)] &= (uint8_t)~0x02; });
  ASSERT_TRUE(flag_clear.ok) << flag_clear.message;
  EXPECT_EQ(flag_clear.tree["romfs"], "/");
  EXPECT_EQ(flag_clear.tree.count("manifest.ini"), 1u);
}

TEST(Ncch, SuperblockAndExHeaderHashes) {
  // A changed byte in the second half of the ExHeader is not hashed and is
  // written as it stands.
  CiaLayout at;
  build_cia(CiaPlan{}, &at);
  Extraction second_half =
      run(CiaPlan{}, [](Bytes &b, const CiaLayout &l) { b[exheader(l, 0x400)] ^= 0xFF; });
  ASSERT_TRUE(second_half.ok) << second_half.message;
  EXPECT_EQ(second_half.tree["exheader.bin"], text_of(second_half.package, at.ncch.exheader, 0x800));

  expect_failures({
      {"ExeFS hash size 0", [](CiaPlan &s) { s.ncch.exefs_hash_units = 0; }, nullptr, FORMAT,
       "invalid ExeFS superblock hash/range"},
      {"ExeFS hash past the ExeFS", nullptr,
       [](Bytes &b, const CiaLayout &l) {
         put_le32(b, header(l, 0x1A8), (uint32_t)(l.ncch.exefs.size / 0x200) + 1);
       },
       FORMAT, "invalid ExeFS superblock hash/range"},
      {"ExeFS superblock changed", nullptr, [](Bytes &b, const CiaLayout &l) { b[exefs(l, 0xA0)] ^= 1; },
       FORMAT, "archive SHA-256 mismatch", Refresh::contents},
      {"ExHeader changed", nullptr, [](Bytes &b, const CiaLayout &l) { b[exheader(l, 0x3FF)] ^= 1; }, FORMAT,
       "ExHeader hash/program ID mismatch", Refresh::contents},
      {"ExHeader program ID", [](CiaPlan &s) { s.ncch.exheader_program_id = 0x0004000000ABC001; }, nullptr,
       FORMAT, "ExHeader hash/program ID mismatch"},
  });
}

TEST(Ncch, ProcessSegments) {
  const char *range = "invalid ExHeader segment/BSS range";
  expect_passes({
      {"data BSS ending at the window's end",
       [](CiaPlan &s) {
         s.ncch.data = {0x03FFE000, 1, 0x1000};
         s.ncch.bss = 0x1000;
       }},
      {"read-only segment without pages, its address inside the data",
       [](CiaPlan &s) {
         s.ncch.ro = {0x00102800, 0, 0};
         s.ncch.code = pattern_bytes(0x2000);
       }},
      {"data of BSS only, placed apart",
       [](CiaPlan &s) {
         s.ncch.data = {0x00200000, 0, 0};
         s.ncch.code = pattern_bytes(0x2000);
       }},
      {"stack of 8 MiB", [](CiaPlan &s) { s.ncch.stack = 0x800000; }},
  });
  expect_failures({
      {"text one page below the window", [](CiaPlan &s) { s.ncch.text.address = 0x000FF000; }, nullptr,
       FORMAT, range},
      {"text not page aligned", [](CiaPlan &s) { s.ncch.text.address = 0x00100800; }, nullptr, FORMAT, range},
      {"read-only above the window", [](CiaPlan &s) { s.ncch.ro.address = 0x04001000; }, nullptr, FORMAT,
       range},
      {"read-only at the window's end", [](CiaPlan &s) { s.ncch.ro.address = 0x04000000; }, nullptr, FORMAT,
       range},
      {"data BSS one page past the window",
       [](CiaPlan &s) {
         s.ncch.data = {0x03FFE000, 1, 0x1000};
         s.ncch.bss = 0x1001;
       },
       nullptr, FORMAT, range},
      {"more bytes than pages",
       [](CiaPlan &s) {
         s.ncch.ro = {0x00101000, 2, 0x2001};
       },
       nullptr, FORMAT, range},
      {"bytes without pages",
       [](CiaPlan &s) {
         s.ncch.ro = {0, 0, 1};
       },
       nullptr, FORMAT, range},
      {"read-only over the text",
       [](CiaPlan &s) {
         s.ncch.text = {0x00100000, 2, 0x1000};
       },
       nullptr, FORMAT, "overlapping process segments"},
      {"BSS-only data inside the read-only segment",
       [](CiaPlan &s) {
         s.ncch.data = {0x00101000, 0, 0};
         s.ncch.code = pattern_bytes(0x2000);
       },
       nullptr, FORMAT, "overlapping process segments"},
      {"data BSS over the read-only segment",
       [](CiaPlan &s) {
         s.ncch.ro = {0x00103000, 1, 0x1000};
         s.ncch.bss = 0x1001;
       },
       nullptr, FORMAT, "overlapping process segments"},
      {"stack one byte over 8 MiB", [](CiaPlan &s) { s.ncch.stack = 0x800001; }, nullptr, FORMAT,
       "invalid code/stack/BSS sizes"},
      {"no stack", [](CiaPlan &s) { s.ncch.stack = 0; }, nullptr, FORMAT, "invalid code/stack/BSS sizes"},
      {"no text pages",
       [](CiaPlan &s) {
         s.ncch.text = {0x00100000, 0, 0};
       },
       nullptr, FORMAT, "invalid code/stack/BSS sizes"},
      {"no text bytes", [](CiaPlan &s) { s.ncch.text.bytes = 0; }, nullptr, FORMAT,
       "invalid code/stack/BSS sizes"},
  });
}

TEST(Ncch, ExeFsEntries) {
  // Entry i's 16 bytes in the ExeFS header; entry 0 is .code, entry 1 "icon".
  auto entry = [](const CiaLayout &l, size_t i) { return exefs(l, 16 * i); };
  auto name = [entry](Bytes &b, const CiaLayout &l, size_t i, const char *text) {
    memset(&b[entry(l, i)], 0, 8);
    memcpy(&b[entry(l, i)], text, strlen(text));
  };
  expect_failures({
      {"empty entry with a size", nullptr, [&](Bytes &b, const CiaLayout &l) { b[entry(l, 9) + 12] = 1; },
       FORMAT, "invalid empty ExeFS entry"},
      {"empty entry with name bytes", nullptr,
       [&](Bytes &b, const CiaLayout &l) { b[entry(l, 9) + 7] = 'x'; }, FORMAT, "invalid empty ExeFS entry"},
      {"byte after the padding", nullptr, [&](Bytes &b, const CiaLayout &l) { b[entry(l, 1) + 6] = 'x'; },
       FORMAT, "invalid ExeFS name encoding/padding"},
      {"byte 0x80 in a name", nullptr, [&](Bytes &b, const CiaLayout &l) { b[entry(l, 1) + 1] = 0x80; },
       FORMAT, "invalid ExeFS name encoding/padding"},
      {"name ..", nullptr, [&](Bytes &b, const CiaLayout &l) { name(b, l, 1, ".."); }, FORMAT,
       "unsafe ExeFS filename"},
      {"name with a colon", nullptr, [&](Bytes &b, const CiaLayout &l) { name(b, l, 1, "a:b"); }, FORMAT,
       "unsafe ExeFS filename"},
      {"device name", nullptr, [&](Bytes &b, const CiaLayout &l) { name(b, l, 1, "aux.bin"); }, FORMAT,
       "unsafe ExeFS filename"},
      {"offset past the section", nullptr,
       [&](Bytes &b, const CiaLayout &l) { put_le32(b, entry(l, 1) + 8, (uint32_t)l.ncch.exefs.size); },
       FORMAT, "ExeFS file exceeds section"},
      {"size one past the section", nullptr,
       [&](Bytes &b, const CiaLayout &l) {
         size_t offset = ctr_le32(&b[entry(l, 1) + 8]);
         put_le32(b, entry(l, 1) + 12, (uint32_t)(l.ncch.exefs.size - 0x200 - offset + 1));
       },
       FORMAT, "ExeFS file exceeds section"},
      {"offset wrapping around", nullptr,
       [&](Bytes &b, const CiaLayout &l) { put_le32(b, entry(l, 1) + 8, 0xFFFFFF00); }, FORMAT,
       "ExeFS file exceeds section"},
      {"two entries of one name",
       [](CiaPlan &s) {
         s.ncch.files.push_back({"icon", pattern_bytes(8)});
       },
       nullptr, FORMAT, "duplicate or overlapping ExeFS files"},
      {"sharing one byte", nullptr,
       [&](Bytes &b, const CiaLayout &l) {
         put_le32(b, entry(l, 1) + 8, (uint32_t)(l.ncch.exefs_files[0].size - 1));
       },
       FORMAT, "duplicate or overlapping ExeFS files"},
      {"no .code", nullptr, [&](Bytes &b, const CiaLayout &l) { name(b, l, 0, ".cod"); }, FORMAT,
       "missing or oversized ExeFS .code"},
      {".code of size 0", nullptr, [&](Bytes &b, const CiaLayout &l) { put_le32(b, entry(l, 0) + 12, 0); },
       FORMAT, "missing or oversized ExeFS .code"},
      {"file hash", nullptr, [&](Bytes &b, const CiaLayout &l) { break_file_hash(b, l, 1); }, FORMAT,
       "content SHA-256 mismatch", Refresh::contents},
  });

  // An empty file at the same offset as the next one does not overlap it.
  CiaPlan plan;
  plan.ncch.files = {{"zero", {}}, {"icon", pattern_bytes(0x20, 7)}};
  CiaLayout at;
  build_cia(plan, &at);
  ASSERT_EQ(at.ncch.exefs_files[1].offset, at.ncch.exefs_files[2].offset);
  Extraction e = run(plan);
  ASSERT_TRUE(e.ok) << e.message;
  EXPECT_EQ(e.tree["exefs/zero"], "");
}

TEST(Ncch, RomfsStepAndOrderOfOutput) {
  const std::vector<RomfsEntry> files = {{"dir/\xC3\xA9t\xC3\xA9.txt", "summer"}, {"top", "t"}};
  CiaPlan plan;
  plan.ncch.romfs = build_romfs(files).bytes;
  Extraction e = run(plan);
  ASSERT_TRUE(e.ok) << e.message;
  EXPECT_EQ(e.tree["romfs/dir/\xC3\xA9t\xC3\xA9.txt"], "summer");
  EXPECT_EQ(e.tree["romfs/top"], "t");
  EXPECT_EQ(e.tree.count("manifest.ini"), 1u);

  expect_failures({
      {"RomFS hash size 0", [&](CiaPlan &s) { s.ncch.romfs = plan.ncch.romfs; },
       [](Bytes &b, const CiaLayout &l) { put_le32(b, header(l, 0x1B8), 0); }, FORMAT,
       "invalid RomFS superblock hash/range"},
      {"RomFS hash past the RomFS", [&](CiaPlan &s) { s.ncch.romfs = plan.ncch.romfs; },
       [](Bytes &b, const CiaLayout &l) {
         put_le32(b, header(l, 0x1B8), (uint32_t)(l.ncch.romfs.size / 0x200) + 1);
       },
       FORMAT, "invalid RomFS superblock hash/range"},
      {"RomFS superblock changed", [&](CiaPlan &s) { s.ncch.romfs = plan.ncch.romfs; },
       [](Bytes &b, const CiaLayout &l) { b[l.ncch.romfs.offset + 0x60] ^= 1; }, FORMAT,
       "archive SHA-256 mismatch", Refresh::contents},
  });

  // A failing RomFS comes after the ExeFS files, ncch.bin and exheader.bin,
  // and before the manifest.
  Extraction broken = run(plan, [](Bytes &b, const CiaLayout &l) { b[l.ncch.romfs.offset] = 'X'; });
  EXPECT_EQ(broken.code, UNSUPPORTED);
  EXPECT_EQ(broken.message, "unsupported RomFS IVFC format");
  EXPECT_EQ(broken.tree.count("exefs/icon"), 1u);
  EXPECT_EQ(broken.tree.count("ncch.bin"), 1u);
  EXPECT_EQ(broken.tree.count("exheader.bin"), 1u);
  EXPECT_EQ(broken.tree.count("romfs"), 0u);
  EXPECT_EQ(broken.tree.count("manifest.ini"), 0u);

  // A failing ExeFS file comes before ncch.bin.
  Extraction icon = run(
      CiaPlan{}, [](Bytes &b, const CiaLayout &l) { break_file_hash(b, l, 1); }, Refresh::contents);
  EXPECT_EQ(icon.message, "content SHA-256 mismatch");
  EXPECT_EQ(icon.tree.count("exefs/.code"), 1u);
  EXPECT_EQ(icon.tree.count("ncch.bin"), 0u);
}

}  // namespace
