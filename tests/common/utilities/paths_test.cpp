#include <gtest/gtest.h>

#include <string>

#include "child.h"
#include "common.h"
#include "util_test.h"
#include "utilities_internal.h"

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

// The extended-length spelling that the Windows twins give every path: pure
// text, so the same table holds on every host. "-" stands for a refusal.
TEST(ExtendedPath, SpellsEveryFormAsTheSystemWouldCleanItUp) {
  const char *const here = "C:\\work\\dir";
  struct {
    const char *path, *current, *extended;
  } cases[] = {
      // Drive paths: backslashes only, "." and empty components gone, ".." never past the root.
      {"C:\\a\\b", here, "\\\\?\\C:\\a\\b"},
      {"c:/a/b/", here, "\\\\?\\c:\\a\\b"},
      {"C:\\a\\\\.\\b\\..\\c", here, "\\\\?\\C:\\a\\c"},
      {"C:\\..\\..\\a", here, "\\\\?\\C:\\a"},
      {"C:\\", here, "\\\\?\\C:\\"},
      {"C:/x/..", here, "\\\\?\\C:\\"},
      // Shares: the server and the share are the root.
      {"\\\\server\\share\\x", here, "\\\\?\\UNC\\server\\share\\x"},
      {"//server/share/x/../y", here, "\\\\?\\UNC\\server\\share\\y"},
      {"\\\\server\\share\\..\\..", here, "\\\\?\\UNC\\server\\share\\"},
      {"\\\\server", here, "-"},
      {"\\\\server\\\\", here, "-"},
      // Already extended: literal, kept as it stands.
      {"\\\\?\\C:\\a\\..\\b.", here, "\\\\?\\C:\\a\\..\\b."},
      {"\\\\?\\UNC\\s\\h\\x", nullptr, "\\\\?\\UNC\\s\\h\\x"},
      // Relative to the current folder; rooted ones to its drive or share.
      {"a\\b", here, "\\\\?\\C:\\work\\dir\\a\\b"},
      {"./a/../b", here, "\\\\?\\C:\\work\\dir\\b"},
      {".", here, "\\\\?\\C:\\work\\dir"},
      {"..\\..\\..\\x", here, "\\\\?\\C:\\x"},
      {"\\x/y", here, "\\\\?\\C:\\x\\y"},
      {"c:x", here, "\\\\?\\C:\\work\\dir\\x"},  // drive-relative, on the current folder's drive
      {"D:x", here, "-"},                        // another drive's folder is not at hand
      {"x", "C:\\", "\\\\?\\C:\\x"},
      {"x", "\\\\?\\C:\\work", "\\\\?\\C:\\work\\x"},
      {"x", "\\\\srv\\shr\\dir", "\\\\?\\UNC\\srv\\shr\\dir\\x"},
      {"\\x", "\\\\srv\\shr\\dir", "\\\\?\\UNC\\srv\\shr\\x"},
      {"..\\..\\x", "\\\\srv\\shr\\dir", "\\\\?\\UNC\\srv\\shr\\x"},
      {"x", nullptr, "-"},
      {"x", "work", "-"},
      {"", here, "-"},
      // What the clean-up of a plain path would have changed is refused.
      {"C:\\a\\out.", here, "-"},
      {"C:\\a\\out ", here, "-"},
      {"C:\\dir.\\x", here, "-"},
      {"out.\\x", here, "-"},
      {"C:\\a\\...", here, "-"},
      {"C:\\a\\NUL", here, "-"},
      {"C:\\a\\con.txt\\x", here, "-"},
      {"\\\\.\\C:", here, "-"},
      {"//./pipe/x", here, "-"},
      {"//?/C:/x", here, "-"},
      {"\\??\\C:\\x", here, "-"},
      // Dots and blanks elsewhere in a name are ordinary.
      {"C:\\a\\.hidden\\x.y\\ lead", here, "\\\\?\\C:\\a\\.hidden\\x.y\\ lead"},
  };
  for (const auto &c : cases) {
    Text got(extended_path(c.path, c.current));
    std::string expected = c.extended[0] == '-' ? "(null)" : c.extended;
    EXPECT_EQ(str(got), expected) << c.path << " in " << (c.current ? c.current : "(none)");
  }

  struct {
    const char *path, *usual;
  } usual[] = {
      {"\\\\?\\C:\\x", "C:\\x"}, {"\\\\?\\C:\\", "C:\\"}, {"\\\\?\\UNC\\s\\h\\x", "\\\\s\\h\\x"},
      {"C:\\x", "C:\\x"},        {"/tmp/x", "/tmp/x"},
  };
  for (const auto &c : usual) EXPECT_EQ(str(Text(usual_path(c.path))), c.usual) << c.path;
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
