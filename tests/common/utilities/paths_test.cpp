#include <gtest/gtest.h>

#include <string>

#include "child.h"
#include "common.h"
#include "util_test.h"

TEST(PathJoin, InsertsOneSlashOnlyWhenNeeded) {
  struct {
    const char *a, *b, *out;
  } cases[] = {
      {"", "b", "b"},      {"a", "", "a/"},     {"a/", "b", "a/b"},   {"a\\", "b", "a\\b"},
      {"a", "/b", "a//b"}, {"a", "..", "a/.."}, {"/", "etc", "/etc"}, {"a/b", "c/d", "a/b/c/d"},
  };
  for (const auto &c : cases) EXPECT_EQ(str(Text(orv_path_join(c.a, c.b))), c.out) << c.a << " + " << c.b;
}

TEST(Dirname, FollowsTheTable) {
  struct {
    const char *path, *parent;
  } cases[] = {
      {"", "."},
      {"a", "."},
      {"a/", "."},
      {"C:", "."},
      {"C:\\", "."},
      {"/", "/"},
      {"//", "/"},
      {"/a", "/"},
      {"/a/", "/"},
      {"a/b", "a"},
      {"a//b", "a"},
      {"a/b/", "a"},
      {"C:\\x", "C:\\"},
      {"C:\\x\\", "C:\\"},
      {"C:\\\\x", "C:\\"},
      {"C:/x", "C:/"},
      {"\\\\server\\share", "\\\\server"},
      {"\\\\server", "\\"},
      {"\\", "\\"},
      {"a\\b/c", "a\\b"},
      {"/x/y//", "/x"},
      {"./a", "."},
  };
  for (const auto &c : cases) EXPECT_EQ(str(Text(orv_dirname(c.path))), c.parent) << c.path;
}

#ifndef _WIN32
// Resolution on a system with one root and case-sensitive names; the Windows
// forms (drives, shares, "\\?\\" names, folded case) have their own tables.

// A scratch tree: f (file), sub/ with inner (file), link -> sub, loop -> loop.
struct PathTree {
  ScratchDir dir;
  std::string real;
  PathTree() {
    make_dir(dir / "sub");
    write_bytes(dir / "f", "x");
    write_bytes(dir / "sub/inner", "y");
    make_link(dir / "sub", dir / "link");
    make_link("loop", dir / "loop");
    real = real_path(dir.path);
  }
};

TEST(Absolute, ResolvesExistingMissingDottedAndLinkedPaths) {
  PathTree t;
  ASSERT_FALSE(t.real.empty());
  const std::string &r = t.real;
  struct {
    std::string in, out;
  } cases[] = {
      {t.dir.path, r},
      {t.dir / "f", r + "/f"},
      {t.dir.path + "//sub///inner", r + "/sub/inner"},
      {t.dir / "sub/../f", r + "/f"},
      {t.dir / "./sub/./inner/", r + "/sub/inner"},
      {t.dir.path + "\\sub\\inner", r + "/sub/inner"},
      {t.dir / "missing", r + "/missing"},
      {t.dir / "missing/a/b", r + "/missing/a/b"},
      {t.dir / "missing/a//", r + "/missing/a"},
      {t.dir / "missing/../f", r + "/f"},
      {t.dir / "link", r + "/sub"},
      {t.dir / "link/inner", r + "/sub/inner"},
      {t.dir / "link/new/deeper", r + "/sub/new/deeper"},
      {t.dir / "f/below", r + "/f/below"},  // through a file: climbs like a missing path
      {"/", "/"},
      {"/..", "/"},
  };
  for (const auto &c : cases) EXPECT_EQ(str(Text(orv_absolute(c.in.c_str()))), c.out) << c.in;
  EXPECT_EQ(orv_absolute((t.dir / "loop").c_str()), nullptr);  // not a "not found" error
  EXPECT_EQ(orv_absolute((t.dir / "loop/x").c_str()), nullptr);
  EXPECT_EQ(orv_absolute((t.dir / "bad\xFFname").c_str()), nullptr);  // never reaches the system
  EXPECT_EQ(orv_absolute(""), nullptr);
}

TEST(Absolute, RelativePathsStartAtTheWorkingFolder) {
  PathTree t;
  CwdGuard here(t.dir.path);
  struct {
    std::string in, out;
  } cases[] = {
      {".", t.real},
      {"f", t.real + "/f"},
      {"work/3ds", t.real + "/work/3ds"},
      {"link/../f", t.real + "/f"},  // ".." is textual, before links are resolved
      {"sub\\inner", t.real + "/sub/inner"},
  };
  for (const auto &c : cases) EXPECT_EQ(str(Text(orv_absolute(c.in.c_str()))), c.out) << c.in;
}

TEST(PathWithin, ComparesResolvedLocations) {
  PathTree t;
  make_dir(t.dir / "a");
  make_dir(t.dir / "ab");
  make_dir(t.dir / "other");
  make_link(t.dir / "a", t.dir / "into_a");
  make_link(t.dir / "other", t.dir / "a/escape");
  const std::string &d = t.dir.path;
  struct {
    std::string path, parent;
    int inside;
  } cases[] = {
      {d + "/a", d + "/a", 1},        {d + "/a/b/c", d + "/a", 1},
      {d + "/a", d + "/a/", 1},       {d + "/a/b", d + "/a//", 1},
      {d + "\\a\\b", d + "/a", 1},    {d + "/ab", d + "/a", 0},
      {d + "/a", d + "/ab", 0},       {d, d + "/a", 0},
      {d + "/A/b", d + "/a", 0},  // names are case-sensitive here
      {d + "/into_a/x", d + "/a", 1}, {d + "/a/escape/x", d + "/a", 0},
      {d + "/a/x", "/", 1},           {"/", "/", 1},
      {d + "/bad\xFF", d + "/a", 1},  // unresolvable counts as inside
      {d + "/a", d + "/bad\xFF", 1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(orv_path_within(c.path.c_str(), c.parent.c_str()), c.inside) << c.path << " in " << c.parent;
}
#endif
