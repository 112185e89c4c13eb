// Title kinds: demos, download-play children and updates extract like an
// application, with their kind in the manifest; DLC extracts every present
// content's RomFS beside content 0's ExeFS; system titles are refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "child.h"
#include "ctr_builder.h"
#include "internal.h"
#include "romfs_builder.h"
#include "tree.h"

namespace {

using Tree = std::map<std::string, std::string>;
const OrvCtrExtractResult FORMAT = ORV_CTR_EXTRACT_FORMAT;
const OrvCtrExtractResult UNSUPPORTED = ORV_CTR_EXTRACT_UNSUPPORTED;
const char SYSTEM[] =
    "only applications, demos, download-play children, updates and DLC are supported; not system titles";
const char DLC_CODE[] = "DLC content holds an ExHeader or code";
const char DLC_ROMFS[] = "DLC content has no RomFS";

const uint64_t GAME = 0x0004000000ABC000;
const uint64_t UPDATE = 0x0004000E00ABC000;
const uint64_t DLC = 0x0004008C00ABC000;

struct Outcome {
  OrvCtrExtractResult code = ORV_CTR_EXTRACT_OK;
  std::string message;
  Tree tree;                       // the published output
  std::vector<std::string> order;  // entries in the order they were created
  OrvCtrFacts facts = {};
};

void record_entry(void *context, const char *path, uint64_t, bool folder) {
  ((std::vector<std::string> *)context)->push_back(std::string(path) + (folder ? "/" : ""));
}

Outcome run(const Bytes &file, const char *name, OrvCtrMode mode = ORV_CTR_MODE_EXTRACT) {
  ScratchDir dir;
  std::string input = dir / name;
  EXPECT_TRUE(write_package(input, file));
  std::string output = dir / "out";
  Outcome o;
  OrvCtrRequest request = {};
  request.mode = mode;
  request.facts = &o.facts;
  request.entry = record_entry;
  request.context = &o.order;
  char error[512];
  char *published = nullptr;
  o.code = orv_ctr_run(input.c_str(), output.c_str(), nullptr, &request, &published, error, sizeof error);
  free(published);
  free(o.facts.contents);
  free(o.facts.output);
  o.facts.contents = nullptr;
  o.facts.output = nullptr;
  o.message = error;
  o.tree = read_tree(output);
  EXPECT_TRUE(entries_starting_with(dir.path, ".orv-").empty());
  return o;
}

std::string text(const Bytes &b) { return std::string(b.begin(), b.end()); }

// Lines of a manifest from "title_version" to "input_sha256", exclusive.
std::string kind_lines(const std::string &manifest) {
  size_t from = manifest.find("title_version=");
  from = manifest.find('\n', from) + 1;
  return manifest.substr(from, manifest.find("input_sha256=") - from);
}

// DLC: content 0 with an icon, contents 1 and 5 with a RomFS each, and
// content 2 listed but absent; every content marked optional.
struct DlcContent {
  uint16_t index;
  uint32_t id;
  bool present;
  RomfsImage romfs;
};

std::vector<DlcContent> dlc_contents() {
  return {
      {0, 0x00, true, build_romfs({{"meta/info.bin", "metadata of the DLC"}})},
      {1, 0x01, true, build_romfs({{"stage/extra1.map", "the first item"}, {"stage/extra1.snd", "sound"}})},
      {2, 0x02, false, build_romfs({{"stage/extra2.map", "the second item"}})},
      {5, 0x05, true, build_romfs({{"costume/hat.bin", "the fifth item"}, {"empty", RomfsEntry::folder}})},
  };
}

const std::vector<ExefsFile> DLC_ICON = {{"icon", pattern_bytes(0x36c0, 3)}};

// The DLC with `faults` put into the NCCHs of the contents they name.
CiaPlan dlc_plan(const std::vector<std::pair<uint16_t, const char *>> &faults = {}) {
  CiaPlan plan;
  plan.title_id = DLC;
  plan.contents.clear();
  for (const DlcContent &d : dlc_contents()) {
    NcchPlan ncch = dlc_ncch(d.romfs.bytes, d.index == 0 ? DLC_ICON : std::vector<ExefsFile>{});
    for (const auto &f : faults) {
      if (f.first != d.index) continue;
      std::string how = f.second;
      if (how == "exheader") ncch.exheader = true;
      if (how == "code") {
        ncch.exefs = true;
        ncch.code_entry = true;
      }
      if (how == "executable") ncch.content_type = 0x03;
      if (how == "no romfs") ncch.romfs.clear();
      // A byte of level 3, which its hash tree covers and the superblock hash does not.
      if (how == "level 3") ncch.romfs[d.romfs.level3 + 0x30] ^= 1;
    }
    plan.contents.push_back(ContentPlan{d.id, d.index, 0x4000, d.present, false, build_ncch(ncch, DLC)});
  }
  return plan;
}

}  // namespace

TEST(TitleKinds, KindsAndBasesByTheTitleIdsUpperHalf) {
  const struct {
    uint64_t id;
    const char *kind;
    uint64_t base;
  } cases[] = {
      {0x0004000000055D00, "application", 0},
      {0x0004000100055D00, "dlp_child", 0},
      {0x0004000200055D00, "demo", 0},
      {0x0004000E00055D00, "update", 0x0004000000055D00},
      {0x0004008C00055D00, "dlc", 0x0004000000055D00},
      {0x0004001000022400, "system", 0},  // a system application
      {0x0004013000001302, "system", 0},  // a module
      {0x0004009B00010402, "system", 0},  // a data archive
      {0x0004800000055D00, "system", 0},
      {0x0000000000000000, "system", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_STREQ(orv_ctr_title_kind_name(orv_ctr_title_kind(c.id)), c.kind);
    EXPECT_EQ(orv_ctr_base_title_id(c.id), c.base);
  }
  EXPECT_STREQ(orv_ctr_title_kind_name((OrvCtrTitleKind)99), "");
}

// Every executable kind, as a CIA and as a bare NCCH: the application's tree,
// its kind after the title version, and an update's base.
TEST(TitleKinds, ExecutableKindsExtractLikeAnApplication) {
  const struct {
    uint64_t id;
    uint64_t exheader_id;  // 0: the title's own
    const char *lines;
    OrvCtrTitleKind kind;
  } cases[] = {
      {GAME, 0, "", ORV_CTR_KIND_APPLICATION},
      {0x0004000100ABC000, 0, "title_kind=dlp_child\n", ORV_CTR_KIND_DLP_CHILD},
      {0x0004000200ABC000, 0, "title_kind=demo\n", ORV_CTR_KIND_DEMO},
      {UPDATE, GAME, "title_kind=update\nbase_title_id=0004000000abc000\n", ORV_CTR_KIND_UPDATE},
      {UPDATE, 0, "title_kind=update\nbase_title_id=0004000000abc000\n", ORV_CTR_KIND_UPDATE},
  };
  for (const auto &c : cases) {
    CiaPlan plan;
    plan.title_id = c.id;
    plan.ncch.exheader_program_id = c.exheader_id;
    plan.ncch.romfs = build_romfs({{"update/patch.bin", "the update's own file"}}).bytes;
    for (const char *name : {"title.cia", "title.cxi"}) {
      SCOPED_TRACE(std::string(orv_ctr_title_kind_name(c.kind)) + " " + name);
      Outcome o = run(std::string(name) == "title.cia" ? build_cia(plan) : build_ncch(plan.ncch, c.id), name);
      ASSERT_EQ(o.code, ORV_CTR_EXTRACT_OK) << o.message;
      for (const char *entry :
           {"exefs/.code", "exefs/icon", "ncch.bin", "exheader.bin", "romfs/update/patch.bin"})
        EXPECT_TRUE(o.tree.count(entry)) << entry;
      EXPECT_EQ(o.tree["romfs/update/patch.bin"], "the update's own file");
      EXPECT_EQ(kind_lines(o.tree["manifest.ini"]), c.lines);
      EXPECT_EQ(o.tree["manifest.ini"].find("code_sha256=") != std::string::npos, true);
      EXPECT_EQ(o.facts.title_kind, c.kind);
      EXPECT_EQ(o.facts.base_title_id, orv_ctr_base_title_id(c.id));
    }
  }
}

// Only an update may carry another ID in its ExHeader, and only its base's.
TEST(TitleKinds, ExHeaderProgramIdOfAnotherTitle) {
  const struct {
    uint64_t id;
    uint64_t exheader_id;
  } cases[] = {
      {UPDATE, 0x0004000000ABD000},  // another game
      {UPDATE, 0x0004000200ABC000},  // the game's demo
      {UPDATE, 0x0004000E00ABD000},  // another update
      {GAME, UPDATE},
      {0x0004000200ABC000, GAME},  // a demo carrying its game's ID
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.exheader_id);
    CiaPlan plan;
    plan.title_id = c.id;
    plan.ncch.exheader_program_id = c.exheader_id;
    Outcome o = run(build_cia(plan), "title.cia");
    EXPECT_EQ(o.code, FORMAT);
    EXPECT_EQ(o.message, "ExHeader hash/program ID mismatch");
    EXPECT_TRUE(o.tree.empty());
  }
}

TEST(TitleKinds, RefusedByContainer) {
  CiaPlan update;
  update.title_id = UPDATE;
  update.ncch.exheader_program_id = GAME;
  CciPlan card_update;
  card_update.media_id = UPDATE;
  card_update.ncch.program_id = UPDATE;
  CciPlan card_system;
  card_system.media_id = 0x0004001000022400;
  card_system.ncch.program_id = card_system.media_id;
  const struct {
    const char *what;
    Bytes file;
    const char *name;
    const char *message;
  } cases[] = {
      {"system CIA", build_cia([] {
         CiaPlan p;
         p.title_id = 0x0004001000022400;
         return p;
       }()),
       "title.cia", SYSTEM},
      {"system module", build_ncch(NcchPlan{}, 0x0004013000001302), "title.cxi", SYSTEM},
      {"system card", build_cci(card_system), "title.3ds", SYSTEM},
      {"update on a card", build_cci(card_update), "title.3ds",
       "a cartridge image holds only an application"},
      {"DLC content as an NCCH file", build_ncch(dlc_ncch(build_romfs({{"a", "b"}}).bytes), DLC), "title.cxi",
       "a DLC title has no executable NCCH"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = run(c.file, c.name);
    EXPECT_EQ(o.code, UNSUPPORTED);
    EXPECT_EQ(o.message, c.message);
    EXPECT_TRUE(o.tree.empty());
  }
}

TEST(Dlc, ExtractsEveryPresentContentsRomfsAndContentZerosExefs) {
  Bytes package = build_cia(dlc_plan());
  Outcome o = run(package, "dlc.cia");
  ASSERT_EQ(o.code, ORV_CTR_EXTRACT_OK) << o.message;
  Tree expected_files = {
      {"exefs/icon", text(pattern_bytes(0x36c0, 3))},    {"romfs/0000/meta/info.bin", "metadata of the DLC"},
      {"romfs/0001/stage/extra1.map", "the first item"}, {"romfs/0001/stage/extra1.snd", "sound"},
      {"romfs/0005/costume/hat.bin", "the fifth item"},  {"romfs/0005/empty", "/"},
  };
  for (const auto &file : expected_files) EXPECT_EQ(o.tree[file.first], file.second) << file.first;
  std::vector<std::string> names;
  for (const auto &entry : o.tree) names.push_back(entry.first);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "certificates.bin",
                       "cia-header.bin",
                       "contents",
                       "contents/00000000.app",
                       "contents/00000001.app",
                       "contents/00000005.app",
                       "exefs",
                       "exefs/icon",
                       "manifest.ini",
                       "romfs",
                       "romfs/0000",
                       "romfs/0000/meta",
                       "romfs/0000/meta/info.bin",
                       "romfs/0001",
                       "romfs/0001/stage",
                       "romfs/0001/stage/extra1.map",
                       "romfs/0001/stage/extra1.snd",
                       "romfs/0005",
                       "romfs/0005/costume",
                       "romfs/0005/costume/hat.bin",
                       "romfs/0005/empty",
                       "ticket.bin",
                       "tmd.bin",
                   }));
  EXPECT_EQ(o.tree["manifest.ini"],
            "format=1\nstate=extracted\ntitle_id=0004008c00abc000\ntitle_version=16\n"
            "title_kind=dlc\nbase_title_id=0004000000abc000\ninput_sha256=" +
                hex(sha256_of(package.data(), package.size())) + "\ncontents=0000,0001,0005\n");
  EXPECT_EQ(o.facts.title_kind, ORV_CTR_KIND_DLC);
  EXPECT_EQ(o.facts.base_title_id, GAME);
  EXPECT_FALSE(o.facts.have & ORV_FACT_CODE_HASH);

  // An inspection reports the same entries in the same order, creating none.
  Outcome seen = run(package, "dlc.cia", ORV_CTR_MODE_INSPECT);
  EXPECT_EQ(seen.code, ORV_CTR_EXTRACT_OK) << seen.message;
  EXPECT_EQ(seen.order, o.order);
  EXPECT_TRUE(seen.tree.empty());
}

// Most DLC contents fit one block and are checked from memory; one that does
// not is read from its copy by parts, its files filled beside the walk. Both
// kinds side by side give the same tree, and a fault in the large one is met.
TEST(Dlc, ContentsOfOneBlockAndLarger) {
  const std::string big = text(pattern_bytes(0x180000, 9));
  for (bool fault : {false, true}) {
    SCOPED_TRACE(fault ? "a flipped byte in the large RomFS" : "whole");
    CiaPlan plan = dlc_plan();
    RomfsImage large = build_romfs({{"stage/large.bin", big}, {"stage/small.txt", "small"}});
    NcchPlan ncch = dlc_ncch(large.bytes, {});
    if (fault) ncch.romfs[large.level3 + 0x30] ^= 1;
    plan.contents[1].data = build_ncch(ncch, DLC);
    ASSERT_GT(plan.contents[1].data.size(), 0x100000u);
    Outcome o = run(build_cia(plan), "dlc.cia");
    if (fault) {
      EXPECT_EQ(o.code, FORMAT);
      EXPECT_EQ(o.message, "archive SHA-256 mismatch");
      EXPECT_TRUE(o.tree.empty());
      continue;
    }
    ASSERT_EQ(o.code, ORV_CTR_EXTRACT_OK) << o.message;
    EXPECT_TRUE(o.tree["romfs/0001/stage/large.bin"] == big);
    EXPECT_EQ(o.tree["romfs/0001/stage/small.txt"], "small");
    EXPECT_EQ(o.tree["romfs/0000/meta/info.bin"], "metadata of the DLC");
    EXPECT_EQ(o.tree["romfs/0005/costume/hat.bin"], "the fifth item");
  }
}

// Each failing content alone, then two at once: the first in TMD order wins,
// and the container's hashes of every content come before any content's own.
TEST(Dlc, RefusalsAndTheirOrder) {
  struct Case {
    const char *what;
    std::vector<std::pair<uint16_t, const char *>> faults;
    bool chunk_hash_of_5;  // content 5's TMD hash wrong
    OrvCtrExtractResult code;
    const char *message;
  };
  const Case cases[] = {
      {"ExHeader", {{1, "exheader"}}, false, FORMAT, DLC_CODE},
      {".code in the ExeFS", {{0, "code"}}, false, FORMAT, DLC_CODE},
      {".code beside nothing else", {{5, "code"}}, false, FORMAT, DLC_CODE},
      {"executable content type", {{1, "executable"}}, false, FORMAT, DLC_CODE},
      {"no RomFS", {{5, "no romfs"}}, false, FORMAT, DLC_ROMFS},
      {"RomFS level 3 against its hash tree", {{5, "level 3"}}, false, FORMAT, "archive SHA-256 mismatch"},
      {"two failing contents", {{1, "no romfs"}, {5, "exheader"}}, false, FORMAT, DLC_ROMFS},
      {"two failing contents, the other way", {{1, "exheader"}, {5, "no romfs"}}, false, FORMAT, DLC_CODE},
      {"a later RomFS after good ones", {{5, "level 3"}}, false, FORMAT, "archive SHA-256 mismatch"},
      {"a later content's TMD hash first", {{0, "exheader"}}, true, FORMAT, "content SHA-256 mismatch"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    CiaPlan plan = dlc_plan(c.faults);
    CiaLayout at;
    Bytes package = build_cia(plan, &at);
    if (c.chunk_hash_of_5) {
      package[at.chunk(3) + 0x10] ^= 1;
      refresh_hashes(package, at, Refresh::tmd);
    }
    Outcome o = run(package, "dlc.cia");
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.message, c.message);
    EXPECT_TRUE(o.tree.empty());
    Outcome seen = run(package, "dlc.cia", ORV_CTR_MODE_INSPECT);
    EXPECT_EQ(seen.message, c.message);
  }
}
