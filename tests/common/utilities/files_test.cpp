/*
 * Runs the file and folder calls on real entries and checks both what each call returns and what
 * it leaves on disk. A test builds its own scratch folder, puts entries there, makes the call and
 * reads the result back, so the tests share no state and can run in any order. The predicates
 * answer 1 for yes, while the calls that change something answer 0 for success and 1 for failure.
 * Link cases depend on whether the host lets the test make a link. Where a call should leave equal
 * content alone, the file is first made old and its modification time is compared afterwards.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "common.h"
#include "platform.h"
#include "util_test.h"

static bool exists(const std::string &path) { return entry_exists(path); }
// Gives the file an old modification time. Without this step, a rewrite within the same clock tick
// as the setup could leave the time unchanged and look like no write at all.
static void age(const std::string &path) { make_old(path); }
static long long mtime(const std::string &path) { return modified(path); }

TEST(Classification, FilesFoldersAndLinks) {
  ScratchDir d;
  make_dir(d / "dir");
  write_bytes(d / "file", "x");
  write_bytes(d / "dir/inner", "x");
  // The four answers are integers because the calls are compared with exactly 0 or 1; another
  // nonzero value would fail the case.
  struct Case {
    std::string path;
    int exists, file, dir, link;
  };
  std::vector<Case> cases = {
      {d / "file", 1, 1, 0, 0},
      {d / "dir", 1, 0, 1, 0},
      {d / "missing", 0, 0, 0, 0},
      {d / "file/below", 0, 0, 0, 0},
      {d.path + "\\dir\\inner", 1, 1, 0, 0},  // backslashes separate too
      {d / "dir\xFF", 0, 0, 0, 0},            // not UTF-8: as if missing
  };
  // The link cases join the list together or not at all: the chain stops at the first link the
  // host refuses, and the plain cases still run.
  if (make_link(d / "file", d / "file_link") && make_link(d / "dir", d / "dir_link") &&
      make_link(d / "nowhere", d / "dangling")) {
    cases.push_back({d / "file_link", 1, 1, 0, 1});
    cases.push_back({d / "dir_link", 1, 0, 1, 1});  // a link to a folder is a folder and a link
    // A link that leads nowhere still counts as existing and as a file, so neither answer promises
    // that the path can be opened for reading.
    cases.push_back({d / "dangling", 1, 1, 0, 1});
  }
  for (const auto &c : cases) {
    const char *p = c.path.c_str();
    EXPECT_EQ(orv_path_exists(p), c.exists) << c.path;
    EXPECT_EQ(orv_is_file(p), c.file) << c.path;
    EXPECT_EQ(orv_is_dir(p), c.dir) << c.path;
    EXPECT_EQ(orv_is_link(p), c.link) << c.path;
  }
}

// Checks the open modes that creation relies on: "x" must make the file itself or fail, and a bad
// path or mode must leave nothing behind.
TEST(Fopen, ExclusiveCreationAndCloseOnExec) {
  ScratchDir d;
  std::string path = d / "new";
  FILE *f = orv_fopen(path.c_str(), "wbx");
  ASSERT_NE(f, nullptr);
#ifndef _WIN32
  // F_GETFD reads the descriptor's own flags, where close-on-exec is kept. With the flag set, a
  // program started later by exec does not inherit the open file.
  int flags = fcntl(fileno(f), F_GETFD);
  EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC));
#endif
  EXPECT_GE(fputs("first", f), 0);
  fclose(f);
  // Never overwritten: the second exclusive open fails and the content stays.
  EXPECT_EQ(orv_fopen(path.c_str(), "wbx"), nullptr);
  EXPECT_EQ(read_bytes(path), "first");

  // "x" refuses a link at the path, even one whose target does not exist yet.
  if (make_link(d / "target", d / "dangling")) {
    EXPECT_EQ(orv_fopen((d / "dangling").c_str(), "wbx"), nullptr);
    // An ordinary create would go through the dangling link and make its target, so the return
    // value alone is not enough: the target must still be absent.
    EXPECT_FALSE(exists(d / "target"));
  }

  // The C library on some POSIX hosts opens a folder for reading and fails at the first read, so
  // the refusal has to come from orv_fopen itself.
  EXPECT_EQ(orv_fopen(d.path.c_str(), "rb"), nullptr);  // a folder is not a stream
  // The byte FF cannot occur in UTF-8. It is refused in the path and also in the mode, and the
  // later check shows that no file was made under the bad name.
  EXPECT_EQ(orv_fopen((d / "bad\xFF").c_str(), "wb"), nullptr);
  EXPECT_EQ(orv_fopen(path.c_str(), "r\xFF"), nullptr);
  EXPECT_FALSE(exists(d / "bad\xFF"));

  f = orv_fopen((d.path + "\\new").c_str(), "rb");
  EXPECT_NE(f, nullptr);
  if (f) fclose(f);
}

TEST(Mkdirs, CreatesChainsAndRefusesFiles) {
  ScratchDir d;
  // A folder that is already there counts as success, so callers can ask for a folder without
  // looking first.
  EXPECT_EQ(orv_mkdirs(d.path.c_str()), 0);
  // One call makes three levels, accepts both separators and ignores the one at the end.
  EXPECT_EQ(orv_mkdirs((d / "a/b\\c/").c_str()), 0);
  EXPECT_TRUE(is_folder(d / "a/b/c"));
  EXPECT_EQ(orv_mkdirs((d / "a/b/c").c_str()), 0);

  write_bytes(d / "file", "x");
  // A file in the way fails the call both as the last part of the path and as a parent further up.
  EXPECT_EQ(orv_mkdirs((d / "file").c_str()), 1);
  EXPECT_EQ(orv_mkdirs((d / "file/x/y").c_str()), 1);
  EXPECT_EQ(orv_mkdirs((d / "bad\xFF/x").c_str()), 1);
  // The name is bad in its first new part, so a call that made parents before checking the text
  // could leave this folder behind.
  EXPECT_FALSE(exists(d / "bad\xFF"));

  if (make_link(d / "a", d / "link")) {  // a folder reached through a link is a folder
    EXPECT_EQ(orv_mkdirs((d / "link/b/new").c_str()), 0);
    EXPECT_TRUE(is_folder(d / "a/b/new"));
  }
}

// Only a folder this call made counts: whatever already stands at the path
// (a folder, a file, a link, even one that leads nowhere) is refused.
TEST(MkdirNew, MakesOnlyWhatIsNotThere) {
  ScratchDir d;
  write_bytes(d / "file", "x");
  ASSERT_EQ(orv_mkdirs((d / "old").c_str()), 0);
  EXPECT_EQ(orv_mkdir_new((d / "new").c_str()), 0);
  EXPECT_TRUE(is_folder(d / "new"));
  EXPECT_EQ(orv_mkdir_new((d / "deep/er/still").c_str()), 0);  // missing parents are made
  EXPECT_TRUE(is_folder(d / "deep/er/still"));
  // This is the difference from orv_mkdirs, which answers 0 for an existing folder. Here 0 tells
  // the caller that the folder is new.
  EXPECT_EQ(orv_mkdir_new((d / "old").c_str()), 1);
  EXPECT_EQ(orv_mkdir_new((d / "file").c_str()), 1);
  EXPECT_EQ(orv_mkdir_new((d / "file/x").c_str()), 1);
  EXPECT_EQ(orv_mkdir_new((d / "bad\xFF").c_str()), 1);
  EXPECT_FALSE(exists(d / "bad\xFF"));
  if (make_link(d / "nowhere", d / "dangling")) {
    EXPECT_EQ(orv_mkdir_new((d / "dangling").c_str()), 1);
    // The call must not make the folder the dangling link points to, which would put it at a
    // different path from the one asked for.
    EXPECT_FALSE(exists(d / "nowhere"));
  }
}

// Lists a folder through orv_list_dir, checks what the call promises about its outputs, and
// returns copies of the names. The call's result goes to *result, and a failed listing comes back
// as an empty vector, so callers have to look at both.
static std::vector<std::string> listing(const std::string &path, int *result) {
  // The pointer starts as its own address, a value the call has no reason to store. After a
  // failure this tells an output that was left alone from one that was set to null.
  char **names = (char **)&names;  // untouched on failure
  size_t count = 12345;
  *result = orv_list_dir(path.c_str(), &names, &count);
  std::vector<std::string> out;
  if (*result != 0) {
    EXPECT_EQ(names, (char **)&names);
    EXPECT_EQ(count, 12345u);
    return out;
  }
  // An empty folder is a success with a null array and a count of 0, so null names do not mean
  // failure.
  if (count == 0) {
    EXPECT_EQ(names, nullptr);
  }
  for (size_t i = 0; i < count; i++) out.push_back(names[i]);
  // The caller owns the array and its strings. The vector already holds copies, and for an empty
  // folder this passes null with a count of 0.
  orv_free_strings(names, count);
  return out;
}

TEST(ListDir, SortsNamesInByteOrder) {
  ScratchDir d;
  for (const char *name : {"a", "B", "_", "\xC3\xA9", "a.txt", "Z"}) write_bytes(d / name, "");
  make_dir(d / "sub");
  // Byte order puts B (42 hex) and Z (5A) before _ (5F), then a (61), and the two-byte name
  // starting with C3 last. An order that follows the locale or ignores case would fail here.
  std::vector<std::string> names = {"B", "Z", "_", "a", "a.txt", "sub", "\xC3\xA9"};
  // Index 5 is where "sub" stands, so "link" goes in after "a.txt" and before "sub", which keeps
  // the expected list in byte order.
  if (make_link("nowhere", d / "link")) names.insert(names.begin() + 5, "link");  // listed like any entry
  int result;
  EXPECT_EQ(listing(d.path, &result), names);
  EXPECT_EQ(result, 0);

  EXPECT_TRUE(listing(d / "sub", &result).empty());
  EXPECT_EQ(result, 0);
  listing(d / "a", &result);
  EXPECT_EQ(result, 1);
  listing(d / "missing", &result);
  EXPECT_EQ(result, 1);

  // Many entries grow the array past its first capacity.
  make_dir(d / "many");
  std::vector<std::string> expected;
  // The files are made from "099" down to "000", and each name is put at the front of the expected
  // list, which therefore ends up ascending. A listing in order of creation would come out
  // reversed and fail.
  for (int i = 0; i < 100; i++) {
    char name[8];
    snprintf(name, sizeof name, "%03d", 99 - i);
    write_bytes(d / ("many/" + std::string(name)), "");
    expected.insert(expected.begin(), name);
  }
  EXPECT_EQ(listing(d / "many", &result), expected);

#ifndef _WIN32                         // names there are UTF-16 and always convert
  write_bytes(d / "sub/bad\xFF", "");  // a name that is not UTF-8 fails the listing
  listing(d / "sub", &result);
  EXPECT_EQ(result, 1);
#endif
}

#ifndef _WIN32
// Links, names that are not UTF-8 and permission bits are this host's; the
// Windows side removes junctions as themselves by their attributes.
TEST(RemoveTree, NeverFollowsLinksOutOfTheTree) {
  ScratchDir d;
  // The tree will hold links to a folder outside, to a file outside and to nothing. Everything
  // under "outside" has to outlive the removal, while the links themselves must go.
  make_dir(d / "outside");
  write_bytes(d / "outside/keep", "keep");
  write_bytes(d / "outside_file", "keep");
  ASSERT_EQ(orv_mkdirs((d / "tree/a/b").c_str()), 0);
  write_bytes(d / "tree/a/b/f", "x");
  write_bytes(d / "tree/g", "x");
  symlink((d / "outside").c_str(), (d / "tree/a/to_folder").c_str());
  symlink((d / "outside_file").c_str(), (d / "tree/to_file").c_str());
  symlink("nowhere", (d / "tree/dangling").c_str());

  EXPECT_EQ(orv_remove_tree((d / "tree").c_str()), 0);
  EXPECT_FALSE(exists(d / "tree"));
  EXPECT_EQ(read_bytes(d / "outside/keep"), "keep");
  EXPECT_EQ(read_bytes(d / "outside_file"), "keep");

  // A link given directly goes as itself.
  symlink((d / "outside").c_str(), (d / "top_link").c_str());
  EXPECT_EQ(orv_remove_tree((d / "top_link").c_str()), 0);
  EXPECT_FALSE(exists(d / "top_link"));
  EXPECT_EQ(read_bytes(d / "outside/keep"), "keep");

  // A path with nothing at it is a failure, not a removal already done; a plain file, in the next
  // call, is accepted as a tree of one entry.
  EXPECT_EQ(orv_remove_tree((d / "missing").c_str()), 1);
  EXPECT_EQ(orv_remove_tree((d / "outside_file").c_str()), 0);
  EXPECT_FALSE(exists(d / "outside_file"));
}

// A folder that someone swaps for a link to a folder outside the tree, after
// the walk has seen it as a folder and before it is listed, goes as a link.
struct Swap {
  // The real folder is renamed to moved, which frees its path for a link to outside. It is kept,
  // not deleted, so the swap needs just two quick steps.
  std::string folder, moved, outside;
  // Counts how often the walk reported the folder; the swap itself happens at the first report.
  int swaps = 0;
};

// The walk calls this with the path it has reached, and data is the Swap handed to
// sys_remove_tree.
static void swap_for_link(void *data, const char *path) {
  Swap *swap = (Swap *)data;
  // The counter goes up only when the path matches, since || stops at the first true side. The
  // first match finds 0 and goes on to swap, and a later one would return here but still be
  // counted.
  if (swap->folder != path || swap->swaps++) return;
  // The rename must come first, because symlink fails while the name is taken. A failed ASSERT
  // leaves just this function: the walk goes on, and the test is marked as failed.
  ASSERT_EQ(rename(swap->folder.c_str(), swap->moved.c_str()), 0);
  ASSERT_EQ(symlink(swap->outside.c_str(), swap->folder.c_str()), 0);
}

TEST(RemoveTree, FolderSwappedForALinkDuringTheWalkGoesAsALink) {
  ScratchDir d;
  ASSERT_EQ(orv_mkdirs((d / "tree/sub").c_str()), 0);
  write_bytes(d / "tree/sub/f", "x");
  write_bytes(d / "tree/z", "x");
  make_dir(d / "outside");
  write_bytes(d / "outside/keep", "keep");
  Swap swap{d / "tree/sub", d / "moved", d / "outside"};
  // Calls the lower-level function because it takes the callback. The result is not checked; the
  // test rests on what is left on disk.
  sys_remove_tree((d / "tree").c_str(), swap_for_link, &swap);
  // Exactly one report shows that the swap took place. Without this check the test could pass on
  // an ordinary removal in which the callback was never used.
  EXPECT_EQ(swap.swaps, 1);
  EXPECT_FALSE(exists(d / "tree"));
  EXPECT_EQ(read_bytes(d / "outside/keep"), "keep");
}

TEST(RemoveTree, LeavesWhatItCannotRemoveAndRemovesTheRest) {
  ScratchDir d;
  // A folder that cannot be listed (one of its names is not UTF-8) stays with
  // its content and its ancestors; this holds for every user, root included.
  ASSERT_EQ(orv_mkdirs((d / "tree/stuck").c_str()), 0);
  // In byte order "a" and "gone" come before "stuck" and "z" after it, so a walk in that order
  // that gave up at the first failure would leave "z" behind.
  ASSERT_EQ(orv_mkdirs((d / "tree/gone/deeper").c_str()), 0);
  write_bytes(d / "tree/stuck/bad\xFF", "x");
  write_bytes(d / "tree/a", "x");
  write_bytes(d / "tree/z", "x");
  write_bytes(d / "tree/gone/deeper/f", "x");

  // A result of 1 means that something stayed, not that nothing was removed. A caller cannot count
  // on the tree still being whole after a failure.
  EXPECT_EQ(orv_remove_tree((d / "tree").c_str()), 1);
  EXPECT_TRUE(exists(d / "tree/stuck/bad\xFF"));
  EXPECT_FALSE(exists(d / "tree/a"));
  EXPECT_FALSE(exists(d / "tree/z"));
  EXPECT_FALSE(exists(d / "tree/gone"));
}

TEST(RemoveTree, LeavesAFileItHasNoPermissionToRemove) {
  if (geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root";
  ScratchDir d;
  ASSERT_EQ(orv_mkdirs((d / "tree/locked").c_str()), 0);
  write_bytes(d / "tree/locked/f", "x");
  write_bytes(d / "tree/other", "x");
  // Mode 0500 lets the folder be listed and entered but not changed. Removing f needs write
  // permission on its folder, not on f, so this is enough to block it.
  chmod((d / "tree/locked").c_str(), 0500);
  EXPECT_EQ(orv_remove_tree((d / "tree").c_str()), 1);
  EXPECT_TRUE(exists(d / "tree/locked/f"));
  EXPECT_FALSE(exists(d / "tree/other"));
  // Gives the write permission back so that the folder and its file can be deleted when the test
  // is over.
  chmod((d / "tree/locked").c_str(), 0700);
}
#endif

// Holds no links and no names outside UTF-8, so it runs on every host and covers removal where the
// tests above are left out.
TEST(RemoveTree, RemovesNestedTreesAndFailsOnMissingPaths) {
  ScratchDir d;
  ASSERT_EQ(orv_mkdirs((d / "tree/a/b").c_str()), 0);
  make_dir(d / "tree/empty");
  write_bytes(d / "tree/a/b/f", "x");
  write_bytes(d / "tree/\xC3\xA9", "x");
  write_bytes(d / "file", "x");
  EXPECT_EQ(orv_remove_tree((d / "tree").c_str()), 0);
  EXPECT_FALSE(exists(d / "tree"));
  EXPECT_EQ(orv_remove_tree((d / "file").c_str()), 0);
  EXPECT_FALSE(exists(d / "file"));
  EXPECT_EQ(orv_remove_tree((d / "missing").c_str()), 1);
}

TEST(ReadFile, WholeFileWithTerminator) {
  ScratchDir d;
  // The sizes stand just below, at and just above 8192 bytes, where a reader working in blocks of
  // that size is likely to slip. Size 0 must give a block too, since null means failure.
  for (size_t size : {0u, 1u, 8191u, 8192u, 8193u, 40000u}) {
    std::string data;
    // 31 is odd, so i * 31 + 7 passes through all 256 byte values before it repeats. The data
    // therefore contains zero bytes, and a length taken from the first zero would be wrong.
    for (size_t i = 0; i < size; i++) data += (char)(i * 31 + 7);
    write_bytes(d / "f", data);
    size_t got = 999;
    char *block = orv_read_file((d / "f").c_str(), &got);
    ASSERT_NE(block, nullptr) << size;
    EXPECT_EQ(got, size);
    EXPECT_EQ(std::string(block, got), data);
    // The terminator lies after the data and is not part of got, so the block is at least got + 1
    // bytes long.
    EXPECT_EQ(block[got], '\0');
    free(block);
  }
  // A failed read must not touch the size, which lets a caller keep an earlier value there.
  size_t untouched = 7;
  EXPECT_EQ(orv_read_file((d / "missing").c_str(), &untouched), nullptr);
  EXPECT_EQ(orv_read_file(d.path.c_str(), &untouched), nullptr);
  EXPECT_EQ(untouched, 7u);
}

TEST(WriteFile, WriteAndWriteChanged) {
  ScratchDir d;
  std::string path = d / "f";
  EXPECT_EQ(orv_write_file(path.c_str(), "hello", 5), 0);
  EXPECT_EQ(read_bytes(path), "hello");
  // Writing two bytes over five must shorten the file; if the old content were not cut off,
  // "hillo" would remain.
  EXPECT_EQ(orv_write_file(path.c_str(), "hi", 2), 0);
  EXPECT_EQ(read_bytes(path), "hi");
  EXPECT_EQ(orv_write_file(path.c_str(), "", 0), 0);
  EXPECT_EQ(read_bytes(path), "");
  // The write does not make missing parent folders.
  EXPECT_EQ(orv_write_file((d / "missing/f").c_str(), "x", 1), 1);

  write_bytes(path, "same");
  age(path);
  long long old = mtime(path);
  EXPECT_EQ(orv_write_changed(path.c_str(), "same", 4), 0);
  EXPECT_EQ(mtime(path), old);  // equal content is not rewritten

  // The changes cover a different last byte at equal size, one byte more, one byte less, and
  // nothing. Comparing just the sizes would miss the first, and comparing just the common part
  // would miss the others.
  struct {
    const char *data;
    size_t size;
  } changes[] = {{"samE", 4}, {"same!", 5}, {"sam", 3}, {"", 0}};
  for (const auto &c : changes) {
    write_bytes(path, "same");
    // The previous pass left a fresh time, so the file is made old again before each write.
    age(path);
    EXPECT_EQ(orv_write_changed(path.c_str(), c.data, c.size), 0);
    EXPECT_EQ(read_bytes(path), std::string(c.data, c.size));
    EXPECT_NE(mtime(path), old) << c.data;
  }
  EXPECT_EQ(orv_write_changed((d / "new").c_str(), "n", 1), 0);
  EXPECT_EQ(read_bytes(d / "new"), "n");
}

TEST(CopyFile, RewritesOnlyWhatDiffers) {
  ScratchDir d;
  // At 200000 bytes the file is far larger than a usual copy buffer, and the odd byte at 150000
  // shows whether the later parts arrive in their place.
  std::string big(200000, 'x');
  big[150000] = 'y';
  write_bytes(d / "src", big);
  std::string dst = d / "dst";
  EXPECT_EQ(orv_copy_file((d / "src").c_str(), dst.c_str()), 0);
  EXPECT_EQ(read_bytes(dst), big);

  age(dst);
  long long old = mtime(dst);
  EXPECT_EQ(orv_copy_file((d / "src").c_str(), dst.c_str()), 0);
  EXPECT_EQ(mtime(dst), old);

  // This content differs in its very last byte, so a comparison has to read both files to the end
  // before it may skip the copy.
  std::string last = big;
  last.back() = 'z';
  for (const std::string &before : {last, big + "!", big.substr(0, big.size() - 1), std::string()}) {
    write_bytes(dst, before);
    age(dst);
    EXPECT_EQ(orv_copy_file((d / "src").c_str(), dst.c_str()), 0);
    EXPECT_EQ(read_bytes(dst), big);
    EXPECT_NE(mtime(dst), old) << before.size();
  }
  // A source that cannot be read must fail before the destination is emptied, which is why the old
  // content is checked after the failures.
  EXPECT_EQ(orv_copy_file((d / "missing").c_str(), dst.c_str()), 1);
  EXPECT_EQ(read_bytes(dst), big);
  EXPECT_EQ(orv_copy_file((d / "src").c_str(), (d / "no/dst").c_str()), 1);
  EXPECT_EQ(orv_copy_file(d.path.c_str(), dst.c_str()), 1);  // a folder is no source
  EXPECT_EQ(read_bytes(dst), big);
}

TEST(CopyTree, CopiesChangesAndRefusesOverlapAndLinks) {
  ScratchDir d;
  ASSERT_EQ(orv_mkdirs((d / "src/a/b").c_str()), 0);
  make_dir(d / "src/empty");
  write_bytes(d / "src/top", "top");
  write_bytes(d / "src/a/b/deep", "deep");
  EXPECT_EQ(orv_copy_tree((d / "src").c_str(), (d / "dst").c_str()), 0);
  EXPECT_EQ(read_bytes(d / "dst/top"), "top");
  EXPECT_EQ(read_bytes(d / "dst/a/b/deep"), "deep");
  EXPECT_TRUE(orv_is_dir((d / "dst/empty").c_str()));

  // Again: unchanged files stay as they are, changed ones are rewritten, extra ones stay.
  age(d / "dst/top");
  long long old = mtime(d / "dst/top");
  write_bytes(d / "src/a/b/deep", "changed");
  write_bytes(d / "dst/extra", "extra");
  EXPECT_EQ(orv_copy_tree((d / "src").c_str(), (d / "dst").c_str()), 0);
  EXPECT_EQ(mtime(d / "dst/top"), old);
  EXPECT_EQ(read_bytes(d / "dst/a/b/deep"), "changed");
  EXPECT_EQ(read_bytes(d / "dst/extra"), "extra");

  // A destination equal to the source or below it would be copied into itself. The message names
  // the destination for an overlap and the source for a link, so the expected text is written out
  // for each case.
  struct {
    std::string src, dst, message;
  } refused[] = {
      {d / "src", d / "src", "orvalis-3ds: copy destination is inside source: " + d / "src" + "\n"},
      {d / "src", d / "src/a/inner",
       "orvalis-3ds: copy destination is inside source: " + d / "src/a/inner" + "\n"},
      {d / "src_link", d / "other", "orvalis-3ds: invalid copy tree: " + d / "src_link" + "\n"},
  };
  bool links = make_link(d / "src", d / "src_link");
  for (const auto &c : refused) {
    // Where the link could not be made, src_link is missing and the case would not test the
    // refusal of links.
    if (!links && c.src == d / "src_link") continue;
    testing::internal::CaptureStderr();
    EXPECT_EQ(orv_copy_tree(c.src.c_str(), c.dst.c_str()), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
  }
  // The refusal comes before any folder is made, so neither destination exists afterwards.
  EXPECT_FALSE(exists(d / "src/a/inner"));
  EXPECT_FALSE(exists(d / "other"));

  // A link inside the source stops the copy there, with its path.
  if (make_link(d / "src/top", d / "src/a/link")) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(orv_copy_tree((d / "src").c_str(), (d / "dst2").c_str()), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "orvalis-3ds: invalid copy tree: " + d / "src/a/link" + "\n");
  }
}

TEST(Replace, MovesFilesOverFilesButNeverReplacesAFolder) {
  ScratchDir d;
  write_bytes(d / "new", "new");
  write_bytes(d / "old", "old");
  EXPECT_EQ(orv_replace((d / "new").c_str(), (d / "old").c_str()), 0);
  EXPECT_EQ(read_bytes(d / "old"), "new");
  EXPECT_FALSE(exists(d / "new"));

  ASSERT_EQ(orv_mkdirs((d / "stage/inner").c_str()), 0);
  make_dir(d / "taken");
  ASSERT_EQ(orv_mkdirs((d / "taken_full/x").c_str()), 0);
  // The targets are an empty folder, a full one and a file. A plain POSIX rename would replace the
  // empty folder with the stage, so a bare rename would fail this test.
  for (const char *target : {"taken", "taken_full", "old"}) {
    EXPECT_EQ(orv_replace((d / "stage").c_str(), (d / target).c_str()), 1) << target;
    // A failed move must leave the source whole, so that the caller still has it.
    EXPECT_TRUE(exists(d / "stage/inner"));
  }
  EXPECT_TRUE(orv_is_dir((d / "taken").c_str()));
  EXPECT_EQ(read_bytes(d / "old"), "new");
  EXPECT_EQ(orv_replace((d / "old").c_str(), (d / "taken").c_str()), 1);  // a file onto a folder

  EXPECT_EQ(orv_replace((d / "stage").c_str(), (d / "published").c_str()), 0);
  EXPECT_TRUE(exists(d / "published/inner"));
  EXPECT_FALSE(exists(d / "stage"));
  // The stage was moved away just above, so this is a move from a path that no longer exists.
  EXPECT_EQ(orv_replace((d / "stage").c_str(), (d / "again").c_str()), 1);
  EXPECT_EQ(orv_replace((d / "published").c_str(), (d / "bad\xFF").c_str()), 1);
  EXPECT_TRUE(exists(d / "published"));
}

TEST(Sizes, FileSizeFreeSpaceAndExecutable) {
  ScratchDir d;
  write_bytes(d / "f", std::string(1234, 'x'));
  EXPECT_EQ(orv_file_size((d / "f").c_str()), 1234u);
  // A missing file and a folder both give 0, the same as an empty file, so 0 cannot tell them
  // apart.
  EXPECT_EQ(orv_file_size((d / "missing").c_str()), 0u);
  EXPECT_EQ(orv_file_size(d.path.c_str()), 0u);
  write_bytes(d / "huge", "");
  // The size is above 4294967296; kept in 32 bits it would come out as 705032705.
  if (set_size(d / "huge", 5000000001ull)) {  // sparse where the file system allows
    EXPECT_EQ(orv_file_size((d / "huge").c_str()), 5000000001ull);
  }

  EXPECT_GT(orv_free_space(d.path.c_str()), 0u);
  EXPECT_EQ(orv_free_space((d / "missing").c_str()), 0u);

#ifdef _WIN32
  EXPECT_EQ(orv_make_executable((d / "f").c_str()), 0);  // nothing to do: no execute permission
#else
  struct {
    // Execute is granted to those who can already read: in 0640 the owner and the group have read,
    // which adds 0110 and gives 0750. In 0200 no one can read, so nothing is added.
    mode_t before, after;
  } modes[] = {{0640, 0750}, {0444, 0555}, {0600, 0700}, {0200, 0200}};
  for (const auto &m : modes) {
    chmod((d / "f").c_str(), m.before);
    EXPECT_EQ(orv_make_executable((d / "f").c_str()), 0);
    struct stat info;
    ASSERT_EQ(stat((d / "f").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, m.after) << std::oct << m.before;
  }
#endif
  // A missing file is not reported as an error, so a 0 here does not show that the file exists.
  EXPECT_EQ(orv_make_executable((d / "missing").c_str()), 0);
}

// Reads by position: exact sizes only, 64-bit offsets, and two threads on one stream.
TEST(ReadAt, ExactReadsAtAnyOffset) {
  ScratchDir d;
  std::string data;
  // The term i / 7000 shifts the letters every 7000 bytes. Without it the text would repeat every
  // 23 bytes, and a read from a wrong offset could still match.
  for (int i = 0; i < 70000; i++) data += (char)('a' + i % 23 + i / 7000);
  write_bytes(d / "f", data);
  FILE *f = orv_fopen((d / "f").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  OrvU64 size = 0;
  ASSERT_EQ(orv_stream_size(f, &size), 0);
  EXPECT_EQ(size, data.size());
  orv_read_sequential(f);

  char buffer[16];
  EXPECT_EQ(orv_read_at(f, 65536, buffer, 10), 0);
  EXPECT_EQ(std::string(buffer, 10), data.substr(65536, 10));
  // A read that would run past the end fails as a whole, where fread would give a short count.
  EXPECT_EQ(orv_read_at(f, 69995, buffer, 10), 1);  // only 5 bytes left
  EXPECT_EQ(orv_read_at(f, 70000, buffer, 0), 0);

  // Each thread reads its own offsets of the one stream over and over.
  bool same[2] = {true, true};
  // Thread 0 starts its reads at 0 to 28999 and thread 1 at 30000 to 58999. For i = 500 the offset
  // is 30500 % 29000 = 1500, so thread 1 reads at 31500. If the threads shared one file position,
  // a seek by one would spoil the read of the other.
  auto reader = [&](int which) {
    char block[64];
    for (int i = 0; i < 2000; i++) {
      size_t at = (size_t)(which * 30000 + (i * 61) % 29000);
      if (orv_read_at(f, at, block, sizeof block) != 0 ||
          data.compare(at, sizeof block, block, sizeof block) != 0)
        same[which] = false;
    }
  };
  std::thread first(reader, 0), second(reader, 1);
  // Each thread writes only its own element of same, so no lock is needed, but both must be joined
  // before the flags are read and the stream is closed.
  first.join();
  second.join();
  EXPECT_TRUE(same[0]);
  EXPECT_TRUE(same[1]);
  fclose(f);

  // Past 4 GiB, in a file that is sparse where the file system allows.
  write_bytes(d / "huge", "");
  if (set_size(d / "huge", 5000000000ull)) {
    FILE *huge = orv_fopen((d / "huge").c_str(), "rb");
    ASSERT_NE(huge, nullptr);
    ASSERT_EQ(orv_stream_size(huge, &size), 0);
    EXPECT_EQ(size, 5000000000ull);
    // The buffer is filled with x first, so the zeros checked below must come from the read.
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(orv_read_at(huge, 4999999990ull, buffer, 10), 0);
    EXPECT_EQ(std::string(buffer, 10), std::string(10, '\0'));
    EXPECT_EQ(orv_read_at(huge, 4999999995ull, buffer, 10), 1);
    fclose(huge);
  }

#ifndef _WIN32
  // A pipe has no positions: even a read of no bytes fails.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FILE *in = fdopen(fds[0], "rb");
  // Four bytes are waiting in the pipe, so the failures below come from the lack of positions and
  // not from missing data.
  ASSERT_EQ(write(fds[1], "0123", 4), 4);
  EXPECT_EQ(orv_read_at(in, 0, buffer, 0), 1);
  EXPECT_EQ(orv_read_at(in, 0, buffer, 4), 1);
  // fclose also closes fds[0], which the stream took over; the writing end still has to be closed
  // on its own.
  fclose(in);
  close(fds[1]);
#endif
}
