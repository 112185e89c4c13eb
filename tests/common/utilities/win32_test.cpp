// What only Windows has: drive letters, shares and "\\?\" names, folded letter
// case, ";" search paths with ".exe", the protected staging folder, the
// handle list of a child, names the system cannot hold, and the program's
// manifest and version record.
#ifdef _WIN32
#include <gtest/gtest.h>
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "child.h"
#include "common.h"
#include "ctr_builder.h"
#include "host.h"
#include "tree.h"
#include "util_test.h"
#include "win32.h"

namespace {

std::string text(char *owned) {
  std::string result = owned ? owned : "<null>";
  free(owned);
  return result;
}

std::string upper(std::string s) {
  for (char &c : s)
    if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
  return s;
}

std::string lower(std::string s) {
  for (char &c : s)
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
  return s;
}

// A drive letter with no volume behind it.
std::string missing_drive() {
  DWORD drives = GetLogicalDrives();
  for (int letter = 25; letter >= 3; letter--)
    if (!(drives & (1u << letter))) return std::string(1, (char)('A' + letter)) + ":";
  return "";
}

TEST(WindowsPaths, AbsoluteResolvesEveryForm) {
  ScratchDir d;
  ASSERT_TRUE(make_dir(d / "Sub"));
  std::string real = real_path(d.path);
  ASSERT_FALSE(real.empty());
  std::string backslashed = d.path;
  for (char &c : backslashed)
    if (c == '/') c = '\\';
  struct {
    std::string path, expected;
  } cases[] = {
      {backslashed + "\\Sub", real + "\\Sub"},
      {d.path + "/Sub", real + "\\Sub"},                    // forward slashes
      {d.path + "\\Sub/", real + "\\Sub"},                  // mixed, trailing separator
      {upper(backslashed) + "\\SUB", real + "\\Sub"},       // letter case as stored
      {"\\\\?\\" + backslashed + "\\Sub", real + "\\Sub"},  // verbatim form
      {d.path + "\\Sub\\..\\Sub\\.\\x", real + "\\Sub/x"},  // dots are textual
      {d.path + "\\Sub\\missing/deeper", real + "\\Sub/missing/deeper"},
      {lower(backslashed) + "\\sub\\New", real + "\\Sub/New"},  // existing part resolved, the rest as typed
  };
  for (const auto &c : cases) EXPECT_EQ(text(orv_absolute(c.path.c_str())), c.expected) << c.path;

  // Nothing above a drive that is not there; no name in invalid UTF-8; no
  // device name in any folder.
  std::string drive = missing_drive();
  ASSERT_FALSE(drive.empty());
  for (std::string path : {drive + "\\a\\b", drive + "\\", d.path + "\\bad\xFF", d / "NUL", d / "con.txt",
                           d / "x/COM1/y", std::string("\\\\.\\C:")})
    EXPECT_EQ(orv_absolute(path.c_str()), nullptr) << path;
}

TEST(WindowsPaths, WithinFoldsLetterCaseAndSeparators) {
  ScratchDir d;
  std::string root = d.path.substr(0, 3);  // "C:\"
  struct {
    std::string path, parent;
    int within;
  } cases[] = {
      {d / "A\\b", lower(d.path) + "\\a", 1},  // C:\A\b within c:\a
      {d / "a/b", upper(d.path) + "/A/", 1},
      {d / "a", d / "A", 1},
      {d / "ab", d / "a", 0},
      {d / "a", d / "a/b", 0},
      {d / "x\\y", root, 1},
      {d / "x", lower(root), 1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(orv_path_within(c.path.c_str(), c.parent.c_str()), c.within) << c.path << " in " << c.parent;
}

TEST(WindowsPaths, FindToolTriesEachEntryWithAndWithoutExe) {
  ScratchDir d;
  ASSERT_TRUE(make_dir(d / "a") && make_dir(d / "b") && make_dir(d / "here") && make_dir(d / "b/dir.exe"));
  ASSERT_TRUE(write_bytes(d / "b/tool", "") && write_bytes(d / "a/tool.exe", ""));
  ASSERT_TRUE(write_bytes(d / "b/other.exe", "") && write_bytes(d / "here/local.exe", ""));
  ASSERT_TRUE(write_bytes(d / "b/only.exe", ""));
  std::string real = real_path(d.path);
  EnvGuard env;
  env.set("PATH", (d / "a;;" + d / "b").c_str());
  CwdGuard cwd(d / "here");
  struct {
    std::string name, expected;
  } cases[] = {
      {"tool", real + "\\a\\tool.exe"},  // a\tool, then a\tool.exe: the first entry wins
      {"other", real + "\\b\\other.exe"},
      {"local", real + "\\here\\local.exe"},  // the empty entry is the working folder
      {"dir", "<null>"},                      // a folder is not a program
      {"missing", "<null>"},
      {d / "b\\only", "<null>"},  // a path gets no suffix and no search
      {d / "b/other.exe", real + "\\b\\other.exe"},
  };
  for (const auto &c : cases) EXPECT_EQ(text(orv_find_tool(c.name.c_str())), c.expected) << c.name;
}

TEST(WindowsStaging, ProtectedFolderInTheTemporaryFolder) {
  ScratchDir d;
  EnvGuard env;
  env.set("TMP", d.path.c_str());
  env.set("TEMP", d.path.c_str());
  Text made(orv_temp_dir(nullptr));
  ASSERT_TRUE(made);
  EXPECT_EQ(text(orv_dirname(made.get())), d.path);
  EXPECT_TRUE(orv_is_dir(made.get()));

  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::wstring name = path_of(made.get()).wstring();
  ASSERT_EQ(GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  nullptr, nullptr, &descriptor),
            (DWORD)ERROR_SUCCESS);
  wchar_t *sddl = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
      descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &sddl, nullptr));
  std::string dacl = text_of(std::filesystem::path(sddl));
  LocalFree(sddl);
  LocalFree(descriptor);
  if (under_wine() && dacl != "D:P(A;OICI;FA;;;OW)(A;OICI;FA;;;SY)")
    GTEST_SKIP() << "wine keeps no access list on folders (it maps them to Unix modes); read back: " << dacl;
  EXPECT_EQ(dacl, "D:P(A;OICI;FA;;;OW)(A;OICI;FA;;;SY)");
}

TEST(WindowsRun, ChildGetsOnlyItsNullInputAndOutputPipe) {
  // An inheritable handle held across the run: the child must not get it.
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE held = CreateEventW(&inherit, TRUE, FALSE, nullptr);
  ASSERT_NE(held, nullptr);
  std::string value = std::to_string((uintptr_t)held);
  const char *argv[] = {ORV_PROBE_util_child, "handles", value.c_str(), nullptr};
  char *output = nullptr;
  EXPECT_EQ(orv_run(argv, nullptr, nullptr, &output), 0);
  std::string got = text(output);
  CloseHandle(held);
  if (under_wine() && got == "char pipe pipe\nopen\n")
    GTEST_SKIP() << "wine hands a child every inheritable handle whatever list it is given";
  EXPECT_EQ(got, "char pipe pipe\nclosed\n");
}

// Outputs that Windows cannot name are refused with the usual message and,
// where a component is the cause, that component and why; nothing is made.
TEST(WindowsNames, UnnameableOutputsAreRefused) {
  ScratchDir d;
  std::string input = d / "game.cia";
  ASSERT_TRUE(write_package(input, build_cia(CiaPlan{})));
  auto before = read_tree(d.path);
  const std::string refused = "orvalis-3ds: invalid output path or symlink ancestor";
  const std::string device = " is a reserved device name\n", dot = " ends in a dot or a blank\n";
  // A trailing dot or blank was trimmed by the system's clean-up ("out." made
  // "out"), which the extended form that every call now gets skips.
  const std::pair<std::string, std::string> cases[] = {
      {d / "NUL", refused + ": \"NUL\"" + device},    {d / "con", refused + ": \"con\"" + device},
      {d / "nul/x", refused + ": \"nul\"" + device},  {d / "lone\xED\xA0\x80surrogate", refused + "\n"},
      {d / "out.", refused + ": \"out.\"" + dot},     {d / "out ", refused + ": \"out \"" + dot},
      {d / "dir./out", refused + ": \"dir.\"" + dot}, {d / "dir /out", refused + ": \"dir \"" + dot},
      {d / "out.. ", refused + ": \"out.. \"" + dot},
  };
  for (const auto &[output, err] : cases) {
    ChildResult result = run_child({ORV_TOOL_PATH, "-x", "--output", output, input});
    EXPECT_EQ(result.status, 1) << output;
    EXPECT_EQ(result.err, err) << output;
    EXPECT_EQ(read_tree(d.path), before) << output;
  }
}

// Every file call gets the extended form of the full path, so no length limit
// applies; a name the system's clean-up would have changed reaches no file.
TEST(WindowsPaths, FileCallsGetTheExtendedFormOfTheFullPath) {
  ScratchDir d;
  ASSERT_TRUE(write_bytes(d / "f", "x") && make_dir(d / "sub"));
  CwdGuard here(d.path);
  auto backslashed = [](std::string path) {
    for (char &c : path)
      if (c == '/') c = '\\';
    return path;
  };
  std::string current = backslashed(current_dir());
  std::string long_name(250, 'l');
  struct {
    std::string path, expected;
  } cases[] = {
      {"sub/x", "\\\\?\\" + current + "\\sub\\x"},
      {"./sub/../f", "\\\\?\\" + current + "\\f"},
      {d / long_name + "/" + long_name,
       "\\\\?\\" + backslashed(d.path) + "\\" + long_name + "\\" + long_name},
  };
  for (const auto &c : cases) {
    wchar_t *wide_path = system_path(c.path.c_str());
    EXPECT_EQ(text(wide_path ? utf8_text(wide_path) : nullptr), c.expected) << c.path;
    free(wide_path);
  }
  // "f." and "f " were "f" to the clean-up; now nothing opens, finds or makes them.
  for (std::string name : {"f.", "f ", "f. .", "sub./f", "sub /f"}) {
    std::string path = d / name;
    EXPECT_EQ(system_path(path.c_str()), nullptr) << name;
    EXPECT_FALSE(orv_path_exists(path.c_str())) << name;
    EXPECT_EQ(orv_fopen(path.c_str(), "rb"), nullptr) << name;
    EXPECT_EQ(orv_absolute(path.c_str()), nullptr) << name;
  }
  EXPECT_NE(orv_mkdir_new((d / "new.").c_str()), 0);
  EXPECT_NE(orv_write_file((d / "g ").c_str(), "y", 1), 0);
  EXPECT_FALSE(entry_exists(d / "new"));
  EXPECT_FALSE(entry_exists(d / "g"));
  EXPECT_EQ(read_bytes(d / "f"), "x");
}

// The resource bytes of one resource of a program, read without running it.
std::string resource_of(HMODULE module, int id, int type) {
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(type));
  HGLOBAL loaded = found ? LoadResource(module, found) : nullptr;
  const char *bytes = loaded ? (const char *)LockResource(loaded) : nullptr;
  return bytes ? std::string(bytes, SizeofResource(module, found)) : std::string();
}

std::string version_string(const std::vector<char> &record, const wchar_t *key) {
  void *value = nullptr;
  UINT units = 0;
  std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + key;
  if (!VerQueryValueW(record.data(), query.c_str(), &value, &units) || units == 0) return "<none>";
  return text(utf8_text((const wchar_t *)value));
}

// Both programs, the one run from the build and the one installed, declare
// that they handle long paths, run as their caller, and know Windows 7 to 11;
// and say what they are in their version record.
TEST(WindowsProgram, ManifestAndVersionRecord) {
  const char *const supported[] = {
      "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
      "{1f676c76-80e1-4239-95bb-83d0f6d0da78}", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"};
  for (const char *program : {ORV_TOOL_PATH, ORV_INSTALLED_TOOL_PATH}) {
    std::wstring name = path_of(program).wstring();
    HMODULE module =
        LoadLibraryExW(name.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module, nullptr) << program;
    std::string manifest = resource_of(module, 1, 24);
    FreeLibrary(module);
    EXPECT_NE(manifest.find("<ws2:longPathAware>true</ws2:longPathAware>"), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("<requestedExecutionLevel level=\"asInvoker\""), std::string::npos) << manifest;
    for (const char *id : supported)
      EXPECT_NE(manifest.find(std::string("<supportedOS Id=\"") + id + "\"/>"), std::string::npos) << id;

    DWORD size = GetFileVersionInfoSizeW(name.c_str(), nullptr);
    ASSERT_GT(size, 0u) << program;
    std::vector<char> record(size);
    ASSERT_TRUE(GetFileVersionInfoW(name.c_str(), 0, size, record.data()));
    EXPECT_EQ(version_string(record, L"ProductName"), "orvalis-3ds");
    EXPECT_EQ(version_string(record, L"ProductVersion"), ORV_VERSION);
    EXPECT_EQ(version_string(record, L"FileVersion"), ORV_VERSION);
    EXPECT_EQ(version_string(record, L"OriginalFilename"), "orvalis-3ds.exe");
    EXPECT_NE(version_string(record, L"FileDescription"), "<none>");
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(record.data(), L"\\", (void **)&fixed, &length));
    unsigned major = 0, minor = 0, patch = 0;
    ASSERT_EQ(sscanf(ORV_VERSION, "%u.%u.%u", &major, &minor, &patch), 3);
    EXPECT_EQ(fixed->dwProductVersionMS, (major << 16) | minor);
    EXPECT_EQ(fixed->dwProductVersionLS, patch << 16);
  }
}

}  // namespace
#endif
