// Packages made by other people's tools: what must come out of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "child.h"
#include "tree.h"

// Runs the extraction tool on real packages and compares its exit status, messages and extracted
// tree with fixed SHA-256 digests, sizes and manifest values. Each test finds its input among the
// shared fixtures, skips when one is absent, and extracts into a scratch folder that is then read
// back as a map from path to content. The table-driven extraction tests share one helper that
// extracts and fills the map, and another that checks --list against that same map, so the map
// must hold just what was extracted when the second one runs. Refused packages are checked for
// their message and for leaving nothing behind.
static std::string real_fixture(const std::string &name) {
  std::string path = std::string(ORV_SHARED_DIR) + "/fixtures/real/" + name;
  // An absent fixture gives an empty path, which the tests turn into a skip, so a checkout without
  // the shared fixtures does not fail.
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

  // Pins the fixture itself: if this fails, the digests below were taken from another file. The
  // manifest must record the same hash.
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
    // Checked before the lookup below, because operator[] would insert an empty entry for a
    // missing name and report a wrong digest instead of a missing file.
    ASSERT_TRUE(tree.count(name)) << name;
    EXPECT_EQ(sha256_hex(tree[name]), digest) << name;
  }
  EXPECT_EQ(tree["exefs/.code"].size(), 3137536u);  // (367 + 233 + 166) pages of 4096 bytes
  for (const char *name : {"cia-header.bin", "certificates.bin", "ticket.bin", "tmd.bin", "metadata.bin",
                           "ncch.bin", "exheader.bin", "manifest.ini"})
    EXPECT_TRUE(tree.count(name)) << name;

  const std::string manifest = tree["manifest.ini"];
  // The 56 characters are three whole lines of 9, 16 and 26, then the first 5 of the next key,
  // which fixes the order in which the manifest starts.
  EXPECT_EQ(manifest.substr(0, 56), "format=1\nstate=extracted\ntitle_id=0004000000686200\ntitle");
  EXPECT_NE(
      manifest.find("\ninput_sha256=8d8ab49a3f5d11b46411411cb7d31d0ce12cb4d67a4275e697729a67f8a1e014\n"),
      std::string::npos);
  EXPECT_NE(manifest.find("\ncode_sha256=51438ba046c36b1c74abf2bfa765a7a4de8ed907551fddf31c5f7d25db4a57d0\n"),
            std::string::npos);
  // The values agree with each other: 1499388 bytes of text round up to 367 (0x16f) pages, so
  // read-only data starts at 0x00100000 + 0x16f000 = 0x0026f000, and its 233 (0xe9) pages put the
  // data at 0x00358000.
  const char *lines[] = {"entry=0x00100000",        "stack_size=0x00040000", "bss_size=0x000a1214",
                         "text_address=0x00100000", "text_pages=367",        "text_bytes=1499388",
                         "ro_address=0x0026f000",   "ro_pages=233",          "ro_bytes=951064",
                         "data_address=0x00358000", "data_pages=166",        "data_bytes=676396"};
  for (const char *line : lines)
    EXPECT_NE(manifest.find(std::string("\n") + line + "\n"), std::string::npos) << line;
  // Staging folders are made beside the output under this prefix; none may outlive a successful
  // run.
  EXPECT_TRUE(entries_starting_with(dir.path, ".orv-").empty());
}

// What the fixtures' README says must come out of each package that extracts.
struct RealExtraction {
  const char *file;
  const char *title_id;
  std::map<std::string, std::string> digests;  // path -> SHA-256
  // True when nothing may lie below romfs/; the romfs folder itself is expected either way.
  bool empty_romfs;
};

// The listing of a tree as --list prints it, without the size column.
static std::vector<std::string> listed_paths(const std::string &listing) {
  std::vector<std::string> paths;
  for (size_t at = 0; at < listing.size();) {
    size_t end = listing.find('\n', at);
    std::string line = listing.substr(at, end - at);
    size_t start = line.find_first_not_of(' ');
    // The size is right-aligned, so its padding is skipped first and the path is all that follows
    // the one space after it. From "   12 romfs/a b.txt", start is 3, the space is at 5, and
    // "romfs/a b.txt" is kept with its own space.
    paths.push_back(line.substr(line.find(' ', start) + 1));
    at = end + 1;
  }
  return paths;
}

// -x --quiet of `input` into `output`, which must succeed; the tree it made.
static void extract_quietly(const std::string &input, const std::string &output,
                            std::map<std::string, std::string> *tree) {
  ChildResult result = run_child({ORV_TOOL_PATH, "-x", "--quiet", "--output", output, input});
  ASSERT_EQ(result.status, 0) << result.err;
  *tree = read_tree(output);
}

// --list names exactly what the extraction made. It takes no --repo, so the
// installed program is asked, its per-user folders below `home`: no output of
// the user's or of the checkout's can stand in its way.
static void expect_listed(const std::string &home, const std::string &input,
                          const std::map<std::string, std::string> &tree) {
  ChildResult list = run_child({ORV_INSTALLED_TOOL_PATH, "--list", input}, own_user_folders(home));
  ASSERT_EQ(list.status, 0) << list.err;
  std::vector<std::string> listed = listed_paths(list.out);
  std::vector<std::string> made;
  // The tree marks a folder by the content "/", while the listing marks it by a slash after the
  // name.
  for (const auto &[name, bytes] : tree) made.push_back(bytes == "/" ? name + "/" : name);
  std::sort(listed.begin(), listed.end());
  // Needed although the map is ordered: the added slash can move a folder, as "a" sorts before
  // "a-b" but "a/" after it.
  std::sort(made.begin(), made.end());
  EXPECT_EQ(listed, made);
}

TEST(RealPackages, HomebrewPackagesOfOtherToolsExtractAsTheirReadersFound) {
  const RealExtraction cases[] = {
      // No RomFS, and the "no RomFS" flag left clear.
      {"ciabuilder_homebrew.cia",
       "000400000faa5c00",
       {{"contents/1c104b7c.app", "2a4c64b1ed53f9f75511e5a52cdc709d8c763b6e27f567283238203b1311c9db"},
        {"exefs/.code", "6efcc38321982ebe4f505530af43e45009489bb049775ff86ed30def7826bc50"},
        {"exefs/banner", "6ad4c9eaa2804ef8a15be152447f61eed9343f945c43457c3464dba582afa9e1"},
        {"exefs/icon", "bdbffae0393b8eccb9e60407a7349c757853e009e3976796614a56aef36745d8"},
        {"exefs/logo", "39289fce78aba33683a3727d3ce689480df09231d429b47fa82afd022e0b7b77"}},
       true},
      // A cartridge image trimmed to its used size, with a RomFS and its IVFC tree.
      {"blargsnes_homebrew.3ds",
       "000400000faa5c00",
       {{"exefs/.code", "4e2815d4bd28c0ae61f0dfb3d9beca27be8fba6153f04abf4b34d6699febb9a7"},
        {"exefs/banner", "6ad4c9eaa2804ef8a15be152447f61eed9343f945c43457c3464dba582afa9e1"},
        {"exefs/icon", "f940b305a594d360ba2b019c3368742bac1b41fec66dfdcbdc06ced89226cdcc"},
        {"exefs/logo", "39289fce78aba33683a3727d3ce689480df09231d429b47fa82afd022e0b7b77"},
        {"exheader.bin", "624ac016f4d54e1c6c1d141e09a66647ea05e43eb4b2547dc32872be8ebb52e3"},
        {"ncch.bin", "5c86c05438a9bd5e8891f284ca6a3c672aed610d80dff59c4cb0e673350e3dfb"},
        {"ncsd.bin", "636f678e898ddf70428b7ce164e7751c51bfb57103a1ba1e77f57c79fa7d630f"},
        {"partitions/0.cxi", "ca35ae0d53410d9deb97da38f457358154c313e14723c172872ac4fb50dd6e89"},
        {"romfs/Thumbs.db", "0bb3d34d2d4a407ed656a8133ec65e5ff93cf838c9f3af5de5b2c1ce663d4340"},
        {"romfs/index.lua", "f819503bd73aeebe946fa7429a29474e85650885d56706a97137f9423afc0ca1"}},
       false},
      // The CIA's NCCH above, in a cartridge image.
      {"ciabuilder_homebrew.3ds",
       "000400000faa5c00",
       {{"exefs/.code", "6efcc38321982ebe4f505530af43e45009489bb049775ff86ed30def7826bc50"},
        {"exefs/banner", "6ad4c9eaa2804ef8a15be152447f61eed9343f945c43457c3464dba582afa9e1"},
        {"exefs/icon", "bdbffae0393b8eccb9e60407a7349c757853e009e3976796614a56aef36745d8"},
        {"exefs/logo", "39289fce78aba33683a3727d3ce689480df09231d429b47fa82afd022e0b7b77"},
        {"exheader.bin", "6e82e72a0cecf4f5ac904eb369f1282406382c48cc60d5580925144bda77bf8c"},
        {"ncch.bin", "948a07b09595ad4c94fff61ecd7037f4954f8eb2e7a53f3826462ed340c7f8ae"},
        {"ncsd.bin", "0c15998927d496acef9ec9dbc16373a12502d349fec369ae885da8428daee29e"},
        {"partitions/0.cxi", "2a4c64b1ed53f9f75511e5a52cdc709d8c763b6e27f567283238203b1311c9db"}},
       true},
  };
  for (const RealExtraction &c : cases) {
    SCOPED_TRACE(c.file);
    std::string input = real_fixture(c.file);
    // The skip returns from the whole test, so the cases after an absent fixture do not run
    // either.
    if (input.empty()) GTEST_SKIP() << "shared fixtures are not present";
    ScratchDir dir;
    std::map<std::string, std::string> tree;
    ASSERT_NO_FATAL_FAILURE(extract_quietly(input, dir / "out", &tree));
    for (const auto &[name, digest] : c.digests) {
      ASSERT_TRUE(tree.count(name)) << name;
      EXPECT_EQ(sha256_hex(tree[name]), digest) << name;
    }
    // A package without a RomFS still gets the folder. Were it missing, this lookup would insert
    // an empty string, which differs from "/".
    EXPECT_EQ(tree["romfs"], "/");
    size_t romfs_entries = 0;
    // rfind from position 0 can match only at the start, so this counts the names that begin with
    // "romfs/" and leaves out the folder "romfs" itself.
    for (const auto &entry : tree) romfs_entries += entry.first.rfind("romfs/", 0) == 0;
    EXPECT_EQ(romfs_entries == 0, c.empty_romfs);
    EXPECT_NE(tree["manifest.ini"].find(std::string("\ntitle_id=") + c.title_id + "\n"), std::string::npos);
    EXPECT_NE(tree["manifest.ini"].find("\ninput_sha256=" + sha256_hex(read_bytes(input)) + "\n"),
              std::string::npos);
    EXPECT_TRUE(entries_starting_with(dir.path, ".orv-").empty());

    // The lookups above add no names to a tree that passed them, so the listing is compared with
    // what was really extracted. The home folder lies beside the output, not in it.
    expect_listed(dir / "home", input, tree);
  }
}

TEST(RealPackages, UnsupportedPackagesAreRefusedAndNothingIsLeft) {
  const struct {
    const char *file;
    // Both refusals exit with 3, not with the 1 that a truncated package gives.
    int status;
    const char *message;
  } cases[] = {
      // A system module: its title is checked before its ExHeader's segments.
      {"loadermod_loader.cxi", 3,
       "only applications, demos, download-play children, updates and DLC are supported; not system titles"},
      {"chip8ctru_encrypted.3ds", 3, "encrypted NCCH is not supported"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    std::string input = real_fixture(c.file);
    if (input.empty()) GTEST_SKIP() << "shared fixtures are not present";
    ScratchDir dir;
    ChildResult result = run_child({ORV_TOOL_PATH, "-x", "--output", dir / "out", input});
    EXPECT_EQ(result.status, c.status);
    // The first line is printed before the package is refused; no "Extracted" line may follow it.
    EXPECT_EQ(result.out, "Extracting " + input + "\n");
    EXPECT_EQ(result.err, std::string("orvalis-3ds: ") + c.message + "\n");
    // Reads the whole scratch folder, which the input is not in, so even an empty output folder
    // would show.
    EXPECT_TRUE(read_tree(dir.path).empty());  // no output, no staging folder
  }
}

// What the fixtures' README says of each 3DSX: the relocated image, the SMDH
// and every value of the manifest, as an independent relocator found them.
struct RealThreedsx {
  const char *file;
  const char *image_sha256;
  const char *smdh_sha256;  // null: no SMDH
  bool romfs;
  // The page counts cover the stored bytes without the BSS: 10652 bytes of data take 3 pages,
  // whatever the BSS adds.
  uint32_t text_pages, text_bytes, ro_address, ro_pages, ro_bytes, data_address, data_pages, data_bytes, bss;
  // The sum of the three page counts times 4096, as in (13 + 1 + 3) * 4096 = 69632; the BSS is not
  // part of the image.
  size_t image_size;
};

TEST(RealPackages, ThreedsxExecutablesRelocateAsAnIndependentRelocatorFound) {
  const RealThreedsx cases[] = {
      {"minipasta_2015.3dsx", "5f19eaf0668c317bff8302dc0a6952bbee1fe95be678570bf43a882f58a6607b", nullptr,
       false, 13, 49212, 0x0010d000, 1, 1992, 0x0010e000, 3, 10652, 45836, 69632},
      {"fbi_2016.3dsx", "c18ee4733f8358aa2c20219bb81bfde5bcde49a565a71aee648eb1880587a49b",
       "2993219a10e7f53121b8f20e515f8d4da7587d2018bb07f94c8d5f7988cc3b46", true, 96, 392156, 0x00160000, 12,
       45776, 0x0016c000, 11, 41140, 105684, 487424},
      {"lab_day_project_2022.3dsx", "a79e6b20ba886ab050d65113b0a89310f6fb38610f2b5353a6db8bb8e3c9ebd2",
       "025a4f50bf39c1341bf012846caa41eceb2413b58f5d5c0303ede5e9ba048f8d", false, 33, 134016, 0x00121000, 8,
       32040, 0x00129000, 2, 7956, 10448, 176128},
  };
  for (const RealThreedsx &c : cases) {
    SCOPED_TRACE(c.file);
    std::string input = real_fixture(c.file);
    if (input.empty()) GTEST_SKIP() << "shared fixtures are not present";
    ScratchDir dir;
    std::map<std::string, std::string> tree;
    ASSERT_NO_FATAL_FAILURE(extract_quietly(input, dir / "out", &tree));
    EXPECT_EQ(tree["exefs/.code"].size(), c.image_size);
    EXPECT_EQ(sha256_hex(tree["exefs/.code"]), c.image_sha256);
    EXPECT_EQ(tree.count("exefs/icon"), c.smdh_sha256 ? 1u : 0u);
    // The guard also keeps the tree intact: looking up an absent icon would insert it, and the
    // comparison with --list at the end would then fail.
    if (c.smdh_sha256) {
      EXPECT_EQ(sha256_hex(tree["exefs/icon"]), c.smdh_sha256);
    }
    EXPECT_EQ(tree["romfs"], "/");
    size_t romfs_entries = 0;
    for (const auto &entry : tree) romfs_entries += entry.first.rfind("romfs/", 0) == 0;
    EXPECT_EQ(romfs_entries != 0, c.romfs);

    // Longer text would be cut off by snprintf, not written past the end, and the comparison below
    // would fail.
    char expected[1024];
    // Title ID, version and stack size are expected as zero for each 3DSX, and the entry as the
    // text address. The BSS is decimal in the table but hexadecimal here: 45836 becomes
    // 0x0000b30c.
    snprintf(
        expected, sizeof expected,
        "format=1\nstate=extracted\ntitle_id=0000000000000000\ntitle_version=0\ninput_sha256=%s\n"
        "code_sha256=%s\nentry=0x00100000\nstack_size=0x00000000\nbss_size=0x%08x\n"
        "text_address=0x00100000\ntext_pages=%u\ntext_bytes=%u\nro_address=0x%08x\nro_pages=%u\nro_bytes=%u\n"
        "data_address=0x%08x\ndata_pages=%u\ndata_bytes=%u\n",
        sha256_hex(read_bytes(input)).c_str(), c.image_sha256, c.bss, c.text_pages, c.text_bytes,
        c.ro_address, c.ro_pages, c.ro_bytes, c.data_address, c.data_pages, c.data_bytes);
    // Compares the whole manifest, so an extra, missing or reordered line fails too, unlike the
    // searches for single lines in the package tests.
    EXPECT_EQ(tree["manifest.ini"], expected);
    EXPECT_TRUE(entries_starting_with(dir.path, ".orv-").empty());

    expect_listed(dir / "home", input, tree);
  }
}
