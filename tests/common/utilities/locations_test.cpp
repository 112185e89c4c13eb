/*
 * Checks how the program picks its folders and tools from environment variables, its own location
 * and what exists on disk. Each case sets the variables it depends on through an EnvGuard, calls
 * the function and compares the returned path as text, with "(null)" standing for no path. The
 * folder tests build on each other: a per-user folder for each kind, then paths moved from the
 * data folder to another kind, then the work folder that results. The last groups cover private
 * temporary folders, whose names are taken apart by staging_name, and the search for programs.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <string>

#include "child.h"
#include "common.h"
#include "util_test.h"

// The tests use a kind such as ORV_USER_DATA as an index into this list, so the order must match
// the values of those constants.
static const char *const xdg_variables[] = {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME",
                                            "XDG_CACHE_HOME"};

#ifdef _WIN32
// Where the per-user folder comes from: one folder for every kind.
static const char user_variable[] = "APPDATA";
#else
static const char user_variable[] = "XDG_DATA_HOME";
#endif

// The name must start with the family name in any letter case, and the next character must be the
// end, a dash or a dot. "orvalis_3ds" fails at the underscore and "xorvalis" at its first letter.
TEST(LauncherName, FamilyNameAloneOrContinuedByDashOrDot) {
  struct {
    const char *name;
    int launcher;
  } cases[] = {
      {"orvalis", 1},   {"orvalis-3ds", 1}, {"orvalis.exe", 1}, {"ORVALIS", 1},
      {"OrVaLiS-x", 1}, {"orvalisx", 0},    {"orvali", 0},      {"", 0},
      {"xorvalis", 0},  {"orvalis_3ds", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(orv_launcher_name(c.name), c.launcher) << c.name;
}

#ifndef _WIN32
// The XDG folders of each kind; Windows has APPDATA for all of them.
TEST(UserDir, XdgFoldersFallBackToHome) {
  // A null xdg or home leaves that variable unset, and a null expected means that no folder can be
  // named. Empty and relative values are passed over like unset ones, and a slash at the end is
  // not doubled.
  struct {
    int kind;
    const char *xdg, *home, *expected;
  } cases[] = {
      {ORV_USER_DATA, "/x/data", "/h", "/x/data/orvalis"},
      {ORV_USER_DATA, nullptr, "/h", "/h/.local/share/orvalis"},
      {ORV_USER_DATA, "", "/h/", "/h/.local/share/orvalis"},
      {ORV_USER_DATA, "relative", "/h", "/h/.local/share/orvalis"},
      {ORV_USER_CONFIG, "/x/config/", "/h", "/x/config/orvalis"},
      {ORV_USER_CONFIG, nullptr, "/h", "/h/.config/orvalis"},
      {ORV_USER_STATE, nullptr, "/h", "/h/.local/state/orvalis"},
      {ORV_USER_STATE, "/s", nullptr, "/s/orvalis"},
      {ORV_USER_CACHE, nullptr, "/h", "/h/.cache/orvalis"},
      {ORV_USER_CACHE, "", nullptr, nullptr},
      {ORV_USER_CACHE, nullptr, "", nullptr},
      {ORV_USER_CACHE, nullptr, "home", nullptr},
  };
  for (const auto &c : cases) {
    EnvGuard env;
    // All four variables are cleared before one is set, so a value from the environment the tests
    // run in cannot decide a case.
    for (const char *name : xdg_variables) env.set(name, nullptr);
    env.set(xdg_variables[c.kind], c.xdg);
    env.set("HOME", c.home);
    EXPECT_EQ(str(Text(orv_user_dir(c.kind))), c.expected ? c.expected : "(null)")
        << c.kind << " " << (c.xdg ? c.xdg : "unset") << " " << (c.home ? c.home : "unset");
    // orv_user_data_dir must agree with the general call, so it is compared under each of the data
    // cases.
    if (c.kind == ORV_USER_DATA) {
      EXPECT_EQ(str(Text(orv_user_data_dir())), str(Text(orv_user_dir(c.kind))));
    }
  }
}

// Per-user folders of different kinds below a scratch folder.
struct UserFolders {
  // Members are destroyed in reverse order, so env goes before dir, and the variables stop
  // pointing into the scratch folder before it is cleaned up.
  ScratchDir dir;
  EnvGuard env;
  std::string data, cache;
  UserFolders() {
    env.set("HOME", dir.path.c_str());
    for (const char *name : xdg_variables) env.set(name, nullptr);
    // The cache alone gets its own variable, and the other kinds fall back to HOME. This puts data
    // and cache in separate branches of the scratch folder, so a path that was moved is easy to
    // tell from one that was not.
    env.set("XDG_CACHE_HOME", (dir / "cache").c_str());
    data = dir / ".local/share/orvalis";
    cache = dir / "cache/orvalis";
  }
};

TEST(UserPath, MovesPathsBelowTheDataFolderToTheKindsFolder) {
  UserFolders u;
  // The same data folder, spelled with links resolved. Just the scratch folder is resolved,
  // because the part below it does not exist yet. A path in this spelling must be recognised as
  // lying below the data folder too.
  std::string real_data = real_path(u.dir.path) + "/.local/share/orvalis";
  // A path is moved only when it is the data folder or lies below it. The case ending in "x/work"
  // begins with the same letters but names a sibling folder, so comparing the start of the text
  // without a separator would move it wrongly.
  struct {
    std::string path;
    int kind;
    std::string expected;
  } cases[] = {
      {u.data + "/work", ORV_USER_CACHE, u.cache + "/work"},
      {u.data + "/work/3ds//", ORV_USER_CACHE, u.cache + "/work/3ds"},
      {u.data, ORV_USER_CACHE, u.cache},
      {u.data + "/work", ORV_USER_DATA, u.data + "/work"},  // same folder: unchanged
      {u.data + "/work", ORV_USER_CONFIG, u.dir / ".config/orvalis/work"},
      {u.dir / "elsewhere", ORV_USER_CACHE, u.dir / "elsewhere"},
      {u.data + "x/work", ORV_USER_CACHE, u.data + "x/work"},
      {real_data + "/a", ORV_USER_STATE, u.dir / ".local/state/orvalis/a"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(str(Text(orv_user_path(c.path.c_str(), c.kind))), c.expected) << c.path << " " << c.kind;
}

TEST(WorkDir, KeepsWorkInTheCacheAndNamesWhatWasLeftBehind) {
  UserFolders u;
  // No old work folder exists yet, so this first call must print nothing; the note is expected
  // once the folder is made below.
  testing::internal::CaptureStdout();
  EXPECT_EQ(str(Text(orv_work_dir(u.data.c_str()))), u.cache + "/work");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  ASSERT_EQ(orv_mkdirs((u.data + "/work").c_str()), 0);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(str(Text(orv_work_dir(u.data.c_str()))), u.cache + "/work");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "orvalis-3ds: " + u.data +
                                                        "/work was left by an older version: this one keeps "
                                                        "extractions in " +
                                                        u.cache + "/work\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // the note is no result
  EXPECT_TRUE(orv_is_dir((u.data + "/work").c_str()));    // nothing moved or deleted

  // A portable or development data folder keeps its own work folder.
  ASSERT_EQ(orv_mkdirs((u.dir / "portable/work").c_str()), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(str(Text(orv_work_dir((u.dir / "portable").c_str()))), u.dir / "portable/work");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  // The answer is 1 when the first path exists and differs from the second. Equal paths and a
  // missing first path both give 0, so no note is due.
  EXPECT_EQ(orv_left_behind("/same", "/same"), 0);
  EXPECT_EQ(orv_left_behind(u.dir.path.c_str(), "/else"), 1);
  EXPECT_EQ(orv_left_behind((u.dir / "missing").c_str(), "/else"), 0);
}
#endif

TEST(DataDir, ChoosesCheckoutThenPortableThenUserFolder) {
  ScratchDir d;
  ASSERT_EQ(orv_mkdirs((d / "checkout/build/bin").c_str()), 0);
  // This file marks a folder as a checkout. The folder "bare" has no such file, so naming it as
  // the checkout must not be enough.
  write_bytes(d / "checkout/CMakeLists.txt", "");
  ASSERT_EQ(orv_mkdirs((d / "bare").c_str()), 0);
  ASSERT_EQ(orv_mkdirs((d / "portable/games").c_str()), 0);
  // Here "games" is a plain file, while a portable folder is recognised by a folder of that name.
  ASSERT_EQ(orv_mkdirs((d / "games_file").c_str()), 0);
  write_bytes(d / "games_file/games", "");
  ASSERT_EQ(orv_mkdirs((d / "images/games").c_str()), 0);
  ASSERT_EQ(orv_mkdirs((d / "mount/usr/bin").c_str()), 0);
  std::string user = d / "user/orvalis";
  std::string checkout = d / "checkout", build = d / "checkout/build";
  // An empty string stands for a null argument or an unset variable. For "checkout elsewhere,
  // portable" the program does not run from the recorded build, so the checkout is passed over and
  // the games folder beside the program decides; with no such folder, "program elsewhere" ends at
  // the user folder.
  struct Case {
    const char *what;
    std::string checkout, build, program, image, image_dir;
    bool user_folder;
    std::string expected;
  } cases[] = {
      {"program in build", checkout, build, build + "/bin", "", "", true, checkout},
      {"no build recorded", checkout, "", d / "bare", "", "", true, checkout},
      {"no program folder", checkout, build, "", "", "", true, checkout},
      {"program elsewhere", checkout, build, d / "bare", "", "", true, user},
      {"build missing", checkout, d / "checkout/gone", d / "checkout/gone", "", "", true, user},
      {"no marker", d / "bare", "", "", "", "", true, user},
      {"portable", "", "", d / "portable", "", "", true, d / "portable"},
      {"checkout elsewhere, portable", checkout, build, d / "portable", "", "", true, d / "portable"},
      {"games is a file", "", "", d / "games_file", "", "", true, user},
      {"nothing", "", "", "", "", "", true, user},
      {"no user folder", "", "", d / "bare", "", "", false, "(null)"},
#ifndef _WIN32  // application images are absolute POSIX paths
      {"image", "", "", d / "mount/usr/bin", d / "images/app.AppImage", d / "mount", true, d / "images"},
      {"image, program outside", "", "", d / "portable", d / "images/app.AppImage", d / "mount", true,
       d / "portable"},
      {"image not absolute", "", "", d / "mount/usr/bin", "images/app.AppImage", d / "mount", true, user},
      {"image without folder", "", "", d / "mount/usr/bin", d / "images/app.AppImage", "", true, user},
#endif
  };
  for (const Case &c : cases) {
    EnvGuard env;
    for (const char *name : xdg_variables) env.set(name, nullptr);
    // The temporary string lives until the end of this statement, so its pointer may be used
    // during the call but not kept here for later.
    env.set(user_variable, c.user_folder ? (d / "user").c_str() : nullptr);
    // With HOME unset there is nothing to fall back to, which is what makes the "no user folder"
    // case end in null.
    env.set("HOME", nullptr);
    env.set("APPIMAGE", c.image.empty() ? nullptr : c.image.c_str());
    env.set("APPDIR", c.image_dir.empty() ? nullptr : c.image_dir.c_str());
    // Takes its argument by reference because the returned pointer leads into that string; a copy
    // would be gone before orv_data_dir could read it.
    auto arg = [](const std::string &s) { return s.empty() ? nullptr : s.c_str(); };
    EXPECT_EQ(str(Text(orv_data_dir(arg(c.checkout), arg(c.build), arg(c.program)))), c.expected) << c.what;
  }
}

// Splits ".orv-<pid>-<tick>-<attempt>" below parent; false when the name does not have that form.
static bool staging_name(const std::string &path, const std::string &parent, unsigned long *pid,
                         unsigned long *tick, unsigned *attempt) {
  // Requires parent and one slash at the front, which also makes sure that the substr below starts
  // within the path.
  if (path.compare(0, parent.size() + 1, parent + "/") != 0) return false;
  std::string name = path.substr(parent.size() + 1);
  char end;
  // The extra %c catches text after the last number: it makes the count 4 instead of 3. Building
  // the name again refuses spellings that sscanf accepts, such as ".orv-007-5-0", which reads as 7
  // but is rebuilt as ".orv-7-5-0".
  return sscanf(name.c_str(), ".orv-%lu-%lu-%u%c", pid, tick, attempt, &end) == 3 &&
         name ==
             ".orv-" + std::to_string(*pid) + "-" + std::to_string(*tick) + "-" + std::to_string(*attempt);
}

#ifndef _WIN32
TEST(TempDir, PrivateFolderNamedByProcessTickAndAttempt) {
  ScratchDir d;
  // The masks run from none to all permissions. A plain mkdir with 0700 under mask 0700 would make
  // a folder with no permissions at all, yet the result must be 0700 each time.
  for (mode_t mask : {0000, 0022, 0077, 0700, 0777}) {
    mode_t old = umask(mask);
    Text made(orv_temp_dir(d.path.c_str()));
    // The mask belongs to the whole process, so it is put back before the first check that could
    // leave the test.
    umask(old);
    ASSERT_TRUE(made) << std::oct << mask;
    unsigned long pid, tick;
    unsigned attempt;
    EXPECT_TRUE(staging_name(made.get(), d.path, &pid, &tick, &attempt)) << made.get();
    EXPECT_EQ(pid, (unsigned long)getpid());
    struct stat info;
    ASSERT_EQ(lstat(made.get(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u) << "umask " << std::oct << mask;
    // rmdir removes only empty folders, so this also shows that the new folder had nothing in it.
    EXPECT_EQ(rmdir(made.get()), 0);
  }
  // A missing parent is not made, and no other place is tried: the result is null.
  EXPECT_EQ(orv_temp_dir((d / "missing").c_str()), nullptr);
  EXPECT_EQ(orv_temp_dir((d / "bad\xFF").c_str()), nullptr);
  write_bytes(d / "file", "");
  EXPECT_EQ(orv_temp_dir((d / "file").c_str()), nullptr);
}
#endif

TEST(TempDir, TakenNameMovesToTheNextAttempt) {
  // Take attempt 0 for every tick from now until two seconds ahead, so that
  // the call meets a taken name whenever it reads the tick count.
  ScratchDir d;
  // A pause that lets the clock overtake the names starts the run again from now.
  int restarts = 0;
  for (uint32_t next = host_ticks();; next++) {
    uint32_t now = host_ticks();
    // The signed difference stays right when the 32-bit count wraps: with next at 5 and now at
    // FFFFFFFE hex it gives 7, not a huge negative number.
    int32_t ahead = (int32_t)(next - now);
    if (ahead >= 2000) break;
    // The clock has passed the next name, so some ticks have no folder. Starting again at now
    // closes the gap, and now is later than every name made so far, so no folder is made twice.
    if (ahead < 0) {
      if (++restarts > 50)
        GTEST_SKIP() << "this host makes folders slower than its clock ticks; the names cannot stay ahead";
      next = now;
    }
    std::string name = d / (".orv-" + std::to_string(host_process_id()) + "-" + std::to_string(next) + "-0");
    ASSERT_TRUE(make_dir(name));
  }
  Text made(orv_temp_dir(d.path.c_str()));
  ASSERT_TRUE(made);
  unsigned long pid, tick;
  unsigned attempt;
  ASSERT_TRUE(staging_name(made.get(), d.path, &pid, &tick, &attempt)) << made.get();
  // Attempt 0 is taken for the tick the call reads, so it has to step to 1 and not fail or reuse
  // the folder that is there.
  EXPECT_EQ(attempt, 1u) << made.get();
  EXPECT_TRUE(orv_is_dir(made.get()));
}

#ifndef _WIN32
TEST(TempDir, DefaultsToTmpdir) {
  ScratchDir d;
  // With and without a slash at the end, the folder must lie directly below the scratch folder. A
  // doubled slash would leave "/.orv-" as the start of the name, and staging_name would refuse it.
  for (const std::string &tmpdir : {d.path, d.path + "/"}) {
    EnvGuard env;
    env.set("TMPDIR", tmpdir.c_str());
    Text made(orv_temp_dir(nullptr));
    ASSERT_TRUE(made);
    unsigned long pid, tick;
    unsigned attempt;
    EXPECT_TRUE(staging_name(made.get(), d.path, &pid, &tick, &attempt)) << made.get();
    rmdir(made.get());
  }
}

TEST(FindTool, SearchesPathForRunnableFiles) {
  ScratchDir d;
  ASSERT_EQ(orv_mkdirs((d / "a").c_str()), 0);
  ASSERT_EQ(orv_mkdirs((d / "b").c_str()), 0);
  ASSERT_EQ(orv_mkdirs((d / "c/tool").c_str()), 0);  // a folder of that name is skipped
  write_bytes(d / "a/tool", "");                     // not executable: skipped
  write_bytes(d / "b/tool", "");
  chmod((d / "b/tool").c_str(), 0755);
  write_bytes(d / "b/other", "");
  chmod((d / "b/other").c_str(), 0755);
  write_bytes(d / "here", "");
  chmod((d / "here").c_str(), 0755);
  std::string real = real_path(d.path);
  // Relative names and empty PATH entries are looked up from the current folder, so it is set to
  // the scratch folder until the test ends.
  CwdGuard cwd(d.path);
  struct {
    std::string path;
    const char *name;
    std::string expected;
  } cases[] = {
      {d / "a:" + d / "c:" + d / "b", "tool", real + "/b/tool"},
      {d / "missing::" + d / "b", "here", real + "/here"},  // an empty entry is "."
      {d / "b:", "here", real + "/here"},
      {d / "a", "here", "(null)"},
      {d / "a:" + d / "c", "tool", "(null)"},
      {d / "b", "b/other", real + "/b/other"},  // a path is not searched
      {d / "b", "a/tool", real + "/a/tool"},    // and is taken if it is a file
      {d / "b", "c/tool", "(null)"},
      {d / "b", "a/missing", "(null)"},
  };
  // Expected paths start with the resolved scratch folder, so the call has to return a full path
  // even when the tool was found through "." or a relative name.
  for (const auto &c : cases) {
    EnvGuard env;
    env.set("PATH", c.path.c_str());
    EXPECT_EQ(str(Text(orv_find_tool(c.name))), c.expected) << c.path << " " << c.name;
  }
  EnvGuard env;
  env.set("PATH", nullptr);
  // Without PATH a bare name is not found; the current folder is not searched in its place.
  EXPECT_EQ(orv_find_tool("tool"), nullptr);
}

TEST(Executable, NamesTheRunningProgram) {
  // The argument does not matter on this host: whatever name is passed, the answer must be the
  // file behind /proc/self/exe.
  EXPECT_EQ(str(Text(orv_executable("anything"))), real_path("/proc/self/exe"));
}
#endif
