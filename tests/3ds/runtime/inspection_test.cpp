// --info and --list end to end: the same verdict as an extraction, nothing
// written, the facts behind a refusal, the listing against a published tree
// and the JSON report against the manifest.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "ctr_builder.h"
#include "romfs_builder.h"
#include "threedsx_builder.h"
#include "tree.h"

namespace {

std::string sample_path(const char *suffix = "cia") {
  return std::string(ORV_SOURCE_DIR) + "/samples/sample." + suffix;
}

std::string real_fixture(const std::string &name) {
  std::string path = std::string(ORV_SHARED_DIR) + "/fixtures/real/" + name;
  return entry_exists(path) ? path : "";
}

Bytes patched(const CiaPlan &plan, void (*patch)(Bytes &, const CiaLayout &), Refresh from = Refresh::ncch) {
  CiaLayout at;
  Bytes b = build_cia(plan, &at);
  patch(b, at);
  refresh_hashes(b, at, from);
  return b;
}

// Python, run through the search path; none under Windows.
std::vector<std::string> python(const std::vector<std::string> &args) {
  std::vector<std::string> argv = {"/usr/bin/env", "python3"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

CiaPlan with_romfs() {
  CiaPlan plan;
  plan.ncch.romfs = build_romfs({{"a/b.txt", "bee"}, {"c", RomfsEntry::folder}}).bytes;
  return plan;
}

struct Package {
  const char *what;
  Bytes bytes;       // empty: `file` names the package
  std::string file;  // a package on disk; skipped when empty and `bytes` is empty
  int status;
  std::string err;
  std::vector<std::string> shown;   // lines the --info report holds
  std::vector<std::string> absent;  // keys it must not hold (read only after the failing check)
  const char *name = "game.cia";    // of `bytes` on disk: its suffix picks the container
};

// A 3DSX whose rodata holds a relative word of subtype 2.
Bytes threedsx_bad_subtype() {
  ThreedsxPlan plan;
  plan.rodata = pattern_bytes(0x40, 2);
  plant(plan, THREEDSX_CODE, 0x20, THREEDSX_ABSOLUTE, 0x1000);
  plant(plan, THREEDSX_RODATA, 0x10, THREEDSX_RELATIVE, 0x20000000);
  return build_3dsx(plan);
}

// A 3DSX whose BSS is larger than its data.
Bytes threedsx_large_bss() {
  ThreedsxPlan plan;
  Bytes file = build_3dsx(plan);
  put_le32(file, 0x1C, 0x100);
  return file;
}

std::vector<Package> packages() {
  CiaPlan encrypted;
  encrypted.contents.push_back(ContentPlan{5, 1, 1, true, false, pattern_bytes(0x100, 5)});
  CiaPlan low_text;
  low_text.ncch.text.address = 0x000FF000;
  CiaPlan flag_missing = with_romfs();
  std::vector<Package> list = {
      {"sample",
       {},
       sample_path(),
       0,
       "",
       {"title_id: 000400000ff3d500", "romfs_files: 7", "result: ok"},
       {}},
      {"RomFS tree",
       build_cia(with_romfs()),
       "",
       0,
       "",
       {"romfs_folders: 2", "romfs_files: 1", "romfs_bytes: 3"},
       {}},
      {"encrypted content",
       build_cia(encrypted),
       "",
       3,
       "orvalis-3ds: encrypted CIA content is not supported\n",
       {"content.1.type: 0x0001", "content.1.stored: yes", "result: refused"},
       {"input_sha256", "ncch_magic"}},
      {"RomFS flag set with a RomFS",
       patched(flag_missing, [](Bytes &b, const CiaLayout &at) { b[at.ncch.header + 0x18F] |= 0x02; }),
       "",
       1,
       "orvalis-3ds: missing ExeFS or inconsistent RomFS flag\n",
       {"ncch_flags: 0x06", "content.0.verified: yes"},
       {"exheader_program_id", "code_compressed"}},
      {"text below the window",
       build_cia(low_text),
       "",
       1,
       "orvalis-3ds: invalid ExHeader segment/BSS range\n",
       {"text_address: 0x000ff000", "text_pages: 1", "bss_size: 0x00001000", "total_entries: 6"},
       {"code_stored_size", "romfs_files"}},
      {"wrong ExeFS file hash",
       patched(
           CiaPlan{}, [](Bytes &b, const CiaLayout &at) { b[at.ncch.exefs_files[1].offset] ^= 1; },
           Refresh::contents),
       "",
       1,
       "orvalis-3ds: content SHA-256 mismatch\n",
       {"ncch_magic: NCCH"},
       {}},
      {"real: CaptureAssistant", {}, real_fixture("CaptureAssistant.cia"), 0, "", {"text_pages: 367"}, {}},
      {"3DSX sample",
       {},
       sample_path("3dsx"),
       0,
       "",
       {"container: 3dsx", "3dsx_header_size: 44", "3dsx_smdh_size: 14016",
        "3dsx_code_absolute_relocations: 1", "3dsx_code_relative_relocations: 1",
        "3dsx_data_absolute_relocations: 3", "3dsx_patched_words: 12", "title_id: 0000000000000000",
        "entry: 0x00100000", "stack_size: 0x00000000", "bss_size: 0x00002200", "data_address: 0x00104000",
        "code_image_size: 24576", "romfs_files: 3", "result: ok"},
       {"exheader_program_id", "ncch_magic", "ticket_title_id", "code_expanded_size"}},
      {"3DSX relocation of subtype 2",
       threedsx_bad_subtype(),
       "",
       1,
       "orvalis-3ds: invalid 3DSX relocation subtype\n",
       {"3dsx_rodata_relative_relocations: 1", "ro_pages: 1", "code_image_size: 8192", "result: refused"},
       {"code_sha256", "romfs_files", "3dsx_smdh_offset"},
       "game.3dsx"},
      {"3DSX BSS larger than its data",
       threedsx_large_bss(),
       "",
       1,
       "orvalis-3ds: 3DSX BSS exceeds its data size\n",
       {"3dsx_data_size: 0", "3dsx_bss_size: 256", "3dsx_magic: 3DSX"},
       {"3dsx_code_absolute_relocations", "entry", "input_sha256"},
       "game.3dsx"},
      {"real: 3DSX with an SMDH and a RomFS",
       {},
       real_fixture("fbi_2016.3dsx"),
       0,
       "",
       {"3dsx_romfs_offset: 497440", "3dsx_romfs_size: 15448", "3dsx_data_absolute_relocations: 77",
        "ro_address: 0x00160000",
        "code_sha256: c18ee4733f8358aa2c20219bb81bfde5bcde49a565a71aee648eb1880587a49b"},
       {}},
      {"real: ciabuilder homebrew (no RomFS, flag clear)",
       {},
       real_fixture("ciabuilder_homebrew.cia"),
       0,
       "",
       {"container: cia", "ncch_flags: 0x05", "romfs_size_units: 0", "romfs_files: 0", "result: ok"},
       {}},
      {"real: cartridge image",
       {},
       real_fixture("blargsnes_homebrew.3ds"),
       0,
       "",
       {"container: cci", "partition.0.kind: cxi", "partition.0.verified: yes", "romfs_files: 2",
        "title_version: 0"},
       {"ticket_title_id", "partition.1.offset_units"}},
      {"real: encrypted cartridge image",
       {},
       real_fixture("chip8ctru_encrypted.3ds"),
       3,
       "orvalis-3ds: encrypted NCCH is not supported\n",
       {"partition.0.content_type: 0x02", "ncch_flags: 0x03", "partition.0.verified: no", "result: refused"},
       {"input_sha256", "exheader_program_id"}},
      {"real: system module",
       {},
       real_fixture("loadermod_loader.cxi"),
       3,
       "orvalis-3ds: only applications, demos, download-play children, updates and DLC are supported; not "
       "system titles\n",
       {"container: cxi", "title_id: 0004013000001302", "ncch_flags: 0x07"},
       {"input_sha256", "text_address"}},
  };
  return list;
}

bool has_line(const std::string &text, const std::string &line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

}  // namespace

// --info reaches the verdict of -x with every package, and creates nothing:
// no output, no staging folder, not even the work folder.
TEST(Inspection, InfoGivesTheVerdictOfAnExtractionAndWritesNothing) {
  for (const Package &p : packages()) {
    if (p.bytes.empty() && p.file.empty()) continue;  // a shared fixture that is not present
    ScratchDir dir;
    std::string input = p.file;
    if (!p.bytes.empty()) {
      input = dir / p.name;
      ASSERT_TRUE(write_package(input, p.bytes));
    }
    std::string repo = dir / "data";
    auto before = read_tree(dir.path);
    ChildResult info = run_child({ORV_TOOL_PATH, "--info", "--repo", repo, input});
    EXPECT_EQ(read_tree(dir.path), before) << p.what;
    EXPECT_EQ(info.status, p.status) << p.what;
    EXPECT_EQ(info.err, p.err) << p.what;
    for (const std::string &line : p.shown) EXPECT_TRUE(has_line(info.out, line)) << p.what << ": " << line;
    for (const std::string &key : p.absent)
      EXPECT_EQ(("\n" + info.out).find("\n" + key + ": "), std::string::npos) << p.what << ": " << key;

    ChildResult extraction = run_child({ORV_TOOL_PATH, "-x", "--repo", repo, input});
    EXPECT_EQ(extraction.status, info.status) << p.what;
    EXPECT_EQ(extraction.err, info.err) << p.what;
    if (p.status == 0) {
      std::string output = extraction.out.substr(extraction.out.find("\nExtracted ") + 11);
      output.pop_back();
      EXPECT_TRUE(has_line(info.out, "output: " + output)) << p.what;
    }
  }
}

// --list takes no --repo, and a development build's default output is in its
// checkout: the listing is asked of the installed program, whose per-user
// folders are the test's own, so that no earlier output of the user's counts.
static ChildResult list_of(const ScratchDir &dir, const std::string &input) {
  return run_child({ORV_INSTALLED_TOOL_PATH, "--list", input}, own_user_folders(dir / "home"));
}

// Every path of the published tree, with its size, in the order of creation.
TEST(Inspection, ListIsThePublishedTree) {
  for (const auto &[suffix, first] : {std::pair{"cia", "contents/"}, std::pair{"3ds", "ncsd.bin"},
                                      std::pair{"cxi", "exefs/"}, std::pair{"3dsx", "3dsx-header.bin"}}) {
    SCOPED_TRACE(suffix);
    ScratchDir dir;
    ChildResult list = list_of(dir, sample_path(suffix));
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.err, "");
    ChildResult extraction =
        run_child({ORV_TOOL_PATH, "-x", "--quiet", "--output", dir / "out", sample_path(suffix)});
    ASSERT_EQ(extraction.status, 0) << extraction.err;
    EXPECT_EQ(extraction.out, "");

    std::map<std::string, std::string> published;
    for (const auto &[path, bytes] : read_tree(dir / "out"))
      published[bytes == "/" ? path + "/" : path] = bytes == "/" ? "0" : std::to_string(bytes.size());
    std::map<std::string, std::string> listed;
    std::vector<std::string> order;
    std::istringstream lines(list.out);
    for (std::string line; std::getline(lines, line);) {
      size_t start = line.find_first_not_of(' ');
      size_t blank = line.find(' ', start);
      ASSERT_NE(blank, std::string::npos) << line;
      listed[line.substr(blank + 1)] = line.substr(start, blank - start);
      order.push_back(line.substr(blank + 1));
    }
    EXPECT_EQ(listed, published);
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), first);
    EXPECT_EQ(order.back(), "manifest.ini");
    // A folder is listed before anything in it.
    for (size_t i = 0; i < order.size(); i++) {
      size_t slash = order[i].rfind('/', order[i].size() - 2);
      if (slash == std::string::npos) continue;
      std::string parent = order[i].substr(0, slash + 1);
      EXPECT_NE(std::find(order.begin(), order.begin() + (long)i, parent), order.begin() + (long)i)
          << order[i];
    }

    // A second run is refused and leaves the first one's output as it was.
    ChildResult again =
        run_child({ORV_TOOL_PATH, "-x", "--quiet", "--output", dir / "out", sample_path(suffix)});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "orvalis-3ds: output already exists; no cache reuse or overwrite: " +
                             absolute_of(dir / "out") + "\n");
    EXPECT_EQ(read_tree(dir / "out").size(), published.size());
  }
}

TEST(Inspection, RefusedListPrintsOnlyTheMessage) {
  ScratchDir dir;
  CiaPlan plan = with_romfs();
  std::string input = dir / "game.cia";
  ASSERT_TRUE(write_package(
      input, patched(plan, [](Bytes &b, const CiaLayout &at) { b[at.ncch.header + 0x18F] |= 0x02; })));
  ChildResult list = list_of(dir, input);
  EXPECT_EQ(list.status, 1);
  EXPECT_EQ(list.out, "");
  EXPECT_EQ(list.err, "orvalis-3ds: missing ExeFS or inconsistent RomFS flag\n");
}

// The JSON report parses with Python's json module and agrees with the
// manifest of an extraction; the input's name is escaped on the way.
namespace {

// The --info --json report of `input` and its extraction's manifest, both
// read by a Python `script`, which finds the report in `j`, the manifest in
// `m`, the keys they share in `shared` and those whose values differ in
// `bad`; what the script prints. Empty when no Python is here.
std::string json_against_manifest(const ScratchDir &dir, const std::string &input, const char *script) {
  static const char prelude[] =
      "import json, sys\n"
      "j = json.load(open(sys.argv[1], encoding='utf-8'))\n"
      "m = dict(l.split('=', 1) for l in open(sys.argv[2]).read().splitlines())\n"
      "shared = [k for k in m if k not in ('format', 'state')]\n"
      "bad = [k for k in shared if str(j.get(k)) != m[k]]\n";
  if (run_child(python({"-c", "import json"})).status != 0) return "";
  ChildResult info = run_child({ORV_TOOL_PATH, "--info", "--json", "--repo", dir / "data", input});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_TRUE(write_bytes(dir / "info.json", info.out));
  ChildResult extraction = run_child({ORV_TOOL_PATH, "-x", "--output", dir / "out", input});
  EXPECT_EQ(extraction.status, 0) << extraction.err;
  ChildResult check =
      run_child(python({"-c", prelude + std::string(script), dir / "info.json", dir / "out/manifest.ini"}));
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  return check.out;
}

}  // namespace

TEST(Inspection, JsonAgreesWithTheManifest) {
#ifdef _WIN32
  GTEST_SKIP() << "no python3 here";
#endif
  ScratchDir dir;
#ifdef _WIN32
  std::string name = "s\xc3\xa9 game.cia";
  std::string escaped = "s\\u00e9 game.cia";
#else
  // A quote and a non-ASCII letter (a backslash would separate folders here too).
  std::string name = "q\"b s\xc3\xa9.cia";
  std::string escaped = "q\\\"b s\\u00e9.cia";
#endif
  std::string input = dir / name;
  ASSERT_TRUE(write_bytes(input, read_bytes(sample_path())));
  const char *script =
      "print(len(shared), bad, j['result'], j['contents'][1]['stored'], j['total_entries'])\n"
      "print(json.dumps(j['input']))\n";
  std::string out = json_against_manifest(dir, input, script);
  if (out.empty()) GTEST_SKIP() << "no python3 here";
  size_t entries = read_tree(dir / "out").size();
  EXPECT_EQ(out.substr(0, out.find('\n')), "16 [] ok False " + std::to_string(entries));
  EXPECT_NE(out.find(escaped), std::string::npos) << out;
}

// A cartridge image's partitions are a list of objects, and its facts agree
// with its manifest as a CIA's do.
TEST(Inspection, JsonOfACartridgeImage) {
#ifdef _WIN32
  GTEST_SKIP() << "no python3 here";
#endif
  ScratchDir dir;
  const char *script =
      "p = j['partitions']\n"
      "print(j['container'], bad, len(p), p[0]['index'], p[0]['kind'], p[0]['verified'], "
      "p[0]['offset_units'])\n";
  std::string out = json_against_manifest(dir, sample_path("3ds"), script);
  if (out.empty()) GTEST_SKIP() << "no python3 here";
  EXPECT_EQ(out, "cci [] 1 0 cxi True 32\n");
}

// A 3DSX's report shares the manifest's keys and values too, its title of
// zeros and its stack size of 0 included.
TEST(Inspection, JsonOfA3dsxAgreesWithTheManifest) {
#ifdef _WIN32
  GTEST_SKIP() << "no python3 here";
#endif
  ScratchDir dir;
  const char *script =
      "print(len(shared), bad, j['result'], j['3dsx_flags'], j['3dsx_rodata_absolute_relocations'])\n";
  std::string out = json_against_manifest(dir, sample_path("3dsx"), script);
  if (out.empty()) GTEST_SKIP() << "no python3 here";
  EXPECT_EQ(out, "16 [] ok 0x00000000 2\n");
}
