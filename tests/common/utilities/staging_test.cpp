// Staging folders held by their runs: the sweep removes only those nobody
// holds, and creation names the folder it could not make and why.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common.h"
#include "util_test.h"

namespace {

// One callback from orv_stage_sweep, kept as a value so that a whole sweep can be compared with an
// expected list in one EXPECT_EQ.
struct Swept {
  std::string name;
  OrvU64 bytes;
  int removed;
  bool operator==(const Swept &o) const { return name == o.name && bytes == o.bytes && removed == o.removed; }
};

// Lets a failed comparison print the entries readably; it sits in the namespace of Swept so that
// gtest finds it by argument-dependent lookup.
std::ostream &operator<<(std::ostream &os, const Swept &s) {
  return os << "{" << s.name << ", " << s.bytes << ", " << s.removed << "}";
}

// The data pointer must be the vector that sweep passes in. The name is copied into a std::string,
// so an entry doesn't depend on the callback's pointer afterwards.
void record(void *data, const char *name, OrvU64 bytes, int removed) {
  ((std::vector<Swept> *)data)->push_back(Swept{name, bytes, removed});
}

// Entries stay in callback order, and the vector comparisons in the tests depend on that order.
std::vector<Swept> sweep(const std::string &parent) {
  std::vector<Swept> seen;
  orv_stage_sweep(parent.c_str(), record, &seen);
  return seen;
}

}  // namespace

TEST(Stage, SweepRemovesOnlyFoldersNobodyHolds) {
  ScratchDir d;
  OrvStage live;
  char *why = nullptr;
  ASSERT_EQ(orv_stage_create((d / "parent").c_str(), &live, &why), 0) << (why ? why : "");
  ASSERT_TRUE(write_bytes(std::string(live.path) + "/kept.bin", "live"));
  // Dead runs' folders, by the name rule: nested content counts, empty ones too.
  ASSERT_EQ(orv_mkdirs((d / "parent/.orv-11-22-0/romfs/a").c_str()), 0);
  // Sizes add up over the whole tree: 1000 bytes here and 24 in ncch.bin give the 1024 expected
  // below.
  ASSERT_TRUE(write_bytes(d / "parent/.orv-11-22-0/romfs/a/b.bin", std::string(1000, 'b')));
  ASSERT_TRUE(write_bytes(d / "parent/.orv-11-22-0/ncch.bin", std::string(24, 'n')));
  ASSERT_TRUE(make_dir(d / "parent/.orv-4294967295-7-9999"));
  // Not staging folders: other names, a file, and a link (where links can be made).
  const std::vector<std::string> others = {".orv-1-2", ".orv-1-2-3-4", ".orv-a-2-3", "orv-1-2-3",
                                           ".orv-1-2-3x"};
  for (const std::string &name : others) ASSERT_TRUE(make_dir(d / ("parent/" + name)));
  ASSERT_TRUE(write_bytes(d / "parent/.orv-5-6-7", "a file"));
  // Where links can't be made this is false, and the later check then expects no entry under that
  // name.
  bool linked = make_link(d / "target", d / "parent/.orv-8-9-10");
  ASSERT_TRUE(make_dir(d / "target"));

  // Cuts the scratch path and "/parent/" off, leaving the bare folder name that the callback
  // reports.
  std::string live_name = std::string(live.path).substr(d.path.size() + std::string("/parent/").size());
  // The held folder must be missing from the list altogether, not listed with removed as 0.
  EXPECT_EQ(sweep(d / "parent"),
            (std::vector<Swept>{{".orv-11-22-0", 1024, 1}, {".orv-4294967295-7-9999", 0, 1}}));
  EXPECT_FALSE(entry_exists(d / "parent/.orv-11-22-0"));
  EXPECT_FALSE(entry_exists(d / "parent/.orv-4294967295-7-9999"));
  EXPECT_EQ(read_bytes(std::string(live.path) + "/kept.bin"), "live") << live_name;
  for (const std::string &name : others) EXPECT_TRUE(is_folder(d / ("parent/" + name))) << name;
  EXPECT_EQ(read_bytes(d / "parent/.orv-5-6-7"), "a file");
  EXPECT_EQ(entry_exists(d / "parent/.orv-8-9-10"), linked);
  EXPECT_TRUE(is_folder(d / "target"));

  // Released, the same folder is a dead run's to the next sweep.
  orv_stage_end(&live, 0);
  EXPECT_EQ(live.path, nullptr);
  // The 4 bytes are the text "live": ending with 0 gave up the hold but left the folder and its
  // content on disk.
  EXPECT_EQ(sweep(d / "parent"), (std::vector<Swept>{{live_name, 4, 1}}));
  EXPECT_EQ(sweep(d / "missing"), std::vector<Swept>{});
}

TEST(Stage, PublishedStageIsTheTargetAndEndingRemovesAFailedOne) {
  ScratchDir d;
  // Each durable value gets its own parent, p0 or p1, so "taken" and "out" from the first pass
  // can't disturb the second.
  for (int durable : {0, 1}) {
    std::string parent = d / ("p" + std::to_string(durable));
    OrvStage stage;
    char *why = nullptr;
    ASSERT_EQ(orv_stage_create(parent.c_str(), &stage, &why), 0);
    ASSERT_TRUE(write_bytes(std::string(stage.path) + "/f", "x"));
    EXPECT_EQ(orv_stage_flush(&stage), 0);
    ASSERT_TRUE(make_dir(parent + "/taken"));
    EXPECT_EQ(orv_stage_publish(&stage, (parent + "/taken").c_str(), durable), 1)
        << "a folder is never replaced";
    // The refused publish above must leave the stage intact, since the same one is published here
    // under a free name.
    EXPECT_EQ(orv_stage_publish(&stage, (parent + "/out").c_str(), durable), 0);
    orv_stage_end(&stage, 0);
    EXPECT_EQ(read_bytes(parent + "/out/f"), "x");
    EXPECT_TRUE(sweep(parent).empty());

    ASSERT_EQ(orv_stage_create(parent.c_str(), &stage, &why), 0);
    // Copied before the end call, which resets stage.path to null.
    std::string path = stage.path;
    ASSERT_TRUE(write_bytes(path + "/f", "x"));
    orv_stage_end(&stage, 1);
    EXPECT_FALSE(entry_exists(path));
  }
}

TEST(Stage, CreationNamesTheFolderItCouldNotMakeAndWhy) {
  ScratchDir d;
  ASSERT_TRUE(write_bytes(d / "afile", ""));
  std::string base = real_path(d.path);
  struct {
    std::string parent;
    std::string why;
  } cases[] = {
      {base + "/afile", base + "/afile: Not a directory"},
      {base + "/afile/deeper/still", base + "/afile: Not a directory"},
  };
  for (const auto &c : cases) {
    OrvStage stage;
    char *why = nullptr;
    EXPECT_EQ(orv_stage_create(c.parent.c_str(), &stage, &why), 1) << c.parent;
    // A null reason becomes "(none)", so a missing message fails the comparison instead of
    // building a string from null.
    EXPECT_EQ(why ? std::string(why) : "(none)", c.why);
    EXPECT_EQ(stage.path, nullptr);
    free(why);
  }
}
