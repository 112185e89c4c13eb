// The extraction driver: staging, verification of the input, publication, and
// what is left on disk after each way of failing.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "child.h"
#include "ctr_builder.h"
#include "internal.h"
#include "romfs_builder.h"
#include "tree.h"

namespace {

struct Outcome {
  OrvCtrExtractResult result;
  std::string error;
  std::string published;  // empty when none
};

Outcome extract(const std::string &input, const char *destination, const char *work,
                const CtrHooks *hooks = nullptr) {
  char error[512];
  char *published = nullptr;
  Outcome outcome;
  outcome.result =
      ctr_extract(input.c_str(), destination, work, nullptr, &published, error, sizeof error, hooks);
  outcome.error = error;
  if (published) {
    outcome.published = published;
    free(published);
  }
  return outcome;
}

// A scratch folder holding a valid package "in/game.cia" and the folder "out".
struct Scene {
  ScratchDir dir;
  Bytes package = build_cia(CiaPlan{});
  std::string input = dir / "in/game.cia";
  std::string out = dir / "out";
  Scene() {
    make_dir(dir / "in");
    make_dir(out);
    EXPECT_TRUE(write_package(input, package));
  }
};

// After a failure: no output, no staging folder, and nothing else changed.
void expect_nothing_left(const Scene &s, const std::map<std::string, std::string> &before) {
  EXPECT_EQ(read_tree(s.dir.path), before);
  EXPECT_TRUE(entries_starting_with(s.out, ".orv-").empty());
}

}  // namespace

TEST(ExtractDriver, PublishesUnderTheDefaultName) {
  Scene s;
  std::string work = s.dir / "work/3ds";
  Outcome outcome = extract(s.input, nullptr, work.c_str());
  ASSERT_EQ(outcome.result, ORV_CTR_EXTRACT_OK) << outcome.error;
  EXPECT_EQ(outcome.error, "");
  std::string expected = work + "/0004000000abc000-" + hex(sha256_of(s.package.data(), s.package.size()));
  EXPECT_EQ(outcome.published, expected);
  std::map<std::string, std::string> tree = read_tree(expected);
  for (const char *name :
       {"contents", "contents/00000000.app", "cia-header.bin", "certificates.bin", "ticket.bin", "tmd.bin",
        "exefs", "exefs/.code", "exefs/icon", "ncch.bin", "exheader.bin", "romfs", "manifest.ini"})
    EXPECT_TRUE(tree.count(name)) << name;
  EXPECT_FALSE(tree.count("metadata.bin"));  // no meta section
  EXPECT_TRUE(entries_starting_with(work, ".orv-").empty());

  // A second run finds the output and refuses before creating anything.
  auto before = read_tree(s.dir.path);
  Outcome again = extract(s.input, nullptr, work.c_str());
  EXPECT_EQ(again.result, ORV_CTR_EXTRACT_EXISTS);
  EXPECT_EQ(again.error, "output already exists; no cache reuse or overwrite: " + absolute_of(expected));
  EXPECT_EQ(again.published, "");
  EXPECT_EQ(read_tree(s.dir.path), before);
}

TEST(ExtractDriver, DefaultWorkFolderIsRelative) {
  Scene s;
  std::string cwd = current_dir();
  ASSERT_TRUE(change_dir(s.dir.path));
  Outcome outcome = extract(s.input, nullptr, nullptr);
  ASSERT_TRUE(change_dir(cwd));
  ASSERT_EQ(outcome.result, ORV_CTR_EXTRACT_OK) << outcome.error;
  EXPECT_EQ(outcome.published.rfind(s.dir.path + "/work/3ds/0004000000abc000-", 0), 0u) << outcome.published;
}

TEST(ExtractDriver, RefusesBadDestinationsBeforeCreatingAnything) {
  Scene s;
  ASSERT_TRUE(write_bytes(s.dir / "out/file", "x"));
  bool links = make_link(s.out, s.dir / "link") && make_link("nowhere", s.dir / "out/dangling");
  auto before = read_tree(s.dir.path);
  struct Case {
    std::string destination;
    OrvCtrExtractResult result;
    std::string error;
  };
#ifdef _WIN32
  // Windows itself refuses such a name when the path is resolved, before the text is looked at.
  const std::string control = "invalid output path or symlink ancestor";
#else
  const std::string control = "output path may not contain control characters";
#endif
  // An existing output is named in its resolved spelling.
  std::vector<Case> cases = {
      {"", ORV_CTR_EXTRACT_IO, "invalid output path or symlink ancestor"},
      {s.dir / "out/tab\there", ORV_CTR_EXTRACT_IO, control},
      {s.dir / "out", ORV_CTR_EXTRACT_EXISTS,
       "output already exists; no cache reuse or overwrite: " + absolute_of(s.out)},
      {s.dir / "out/file", ORV_CTR_EXTRACT_EXISTS,
       "output already exists; no cache reuse or overwrite: " + absolute_of(s.out + "/file")},
      {s.dir / "out/file/below", ORV_CTR_EXTRACT_IO,
       "cannot create private staging directory: " + absolute_of(s.out + "/file") + ": Not a directory"},
  };
  if (links) {
    for (const char *through_link : {"link/new", "link", "out/dangling", "out/dangling/deeper"})
      cases.push_back({s.dir / through_link, ORV_CTR_EXTRACT_IO, "invalid output path or symlink ancestor"});
  }
  for (const auto &c : cases) {
    Outcome outcome = extract(s.input, c.destination.c_str(), nullptr);
    EXPECT_EQ(outcome.result, c.result) << c.destination;
    EXPECT_EQ(outcome.error, c.error) << c.destination;
    EXPECT_EQ(outcome.published, "");
    expect_nothing_left(s, before);
  }
  // A control character in the work folder reaches the final path test.
  std::string work = s.dir / "w\x01rk";
  Outcome outcome = extract(s.input, nullptr, work.c_str());
  EXPECT_EQ(outcome.error, control);
  expect_nothing_left(s, before);
}

TEST(ExtractDriver, InputErrors) {
  Scene s;
  Outcome missing = extract(s.dir / "in/missing.cia", (s.dir / "out/x").c_str(), nullptr);
  EXPECT_EQ(missing.result, ORV_CTR_EXTRACT_IO);
  EXPECT_EQ(missing.error, "cannot open CIA input");
  Outcome folder = extract(s.dir / "in", (s.dir / "out/x").c_str(), nullptr);
  EXPECT_EQ(folder.error, "cannot open CIA input");
  char error[16] = "untouched";
  EXPECT_EQ(ctr_extract(nullptr, nullptr, nullptr, nullptr, nullptr, error, sizeof error, nullptr),
            ORV_CTR_EXTRACT_IO);
  EXPECT_STREQ(error, "cannot open CIA");  // cut to 15 bytes and terminated
}

#ifndef _WIN32
TEST(ExtractDriver, NonRegularInputIsRefusedWithoutWaiting) {
  Scene s;
  auto before = read_tree(s.dir.path);
  std::string fifo = s.dir / "in/pipe.cia";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Should the open wait for a writer, one turns up after a while, so that the
  // test fails instead of hanging.
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 100 && !done; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) {
        close(fd);
        return;
      }
    }
  });
  Outcome pipe = extract(fifo, (s.dir / "out/x").c_str(), nullptr);
  done = true;
  writer.join();
  EXPECT_EQ(pipe.result, ORV_CTR_EXTRACT_IO);
  EXPECT_EQ(pipe.error, "cannot open CIA input");
  Outcome device = extract("/dev/zero", (s.dir / "out/y").c_str(), nullptr);
  EXPECT_EQ(device.error, "cannot open CIA input");
  unlink(fifo.c_str());
  expect_nothing_left(s, before);
}
#endif

// Counts the loader's large allocations and refuses the one numbered `refuse`.
struct Allocations {
  int count = 0;
  int refuse = 0;
  static bool check(void *data, size_t) {
    Allocations *a = (Allocations *)data;
    return ++a->count == a->refuse;
  }
};

TEST(ExtractDriver, OutOfMemoryInEachLargeBufferIsAnOrdinaryFailure) {
  // Code to expand and a RomFS, so that every one of the large buffers is made.
  CiaPlan plan;
  plan.ncch.compress = true;
  plan.ncch.romfs = build_romfs({{"a/b.txt", "b"}, {"c.bin", "c"}}).bytes;
  Scene s;
  ASSERT_TRUE(write_package(s.input, build_cia(plan)));
  auto before = read_tree(s.dir.path);
  Allocations counted;
  CtrHooks hooks = {nullptr, &counted, nullptr, Allocations::check, nullptr};
  std::string target = s.dir / "out/x";
  ASSERT_EQ(extract(s.input, target.c_str(), nullptr, &hooks).result, ORV_CTR_EXTRACT_OK);
  // Header, TMD, content IDs, stored and expanded code, two tables, two mark arrays.
  EXPECT_EQ(counted.count, 9);
  remove_everything(target);
  for (int k = 1; k <= counted.count; k++) {
    Allocations refused;
    refused.refuse = k;
    hooks.data = &refused;
    Outcome o = extract(s.input, target.c_str(), nullptr, &hooks);
    EXPECT_EQ(o.result, ORV_CTR_EXTRACT_LIMIT) << "allocation " << k;
    EXPECT_EQ(o.error, "out of memory") << "allocation " << k;
    expect_nothing_left(s, before);
  }
}

// Hooks that act between the filling of the staging folder and the second hash.
static void change_input(void *data, const char *) {
  const std::string *path = (const std::string *)data;
  FILE *file = fopen(path->c_str(), "r+b");
  ASSERT_NE(file, nullptr);
  fseek(file, -1, SEEK_END);
  int c = fgetc(file);
  fseek(file, -1, SEEK_END);
  fputc(c ^ 0xff, file);
  fclose(file);
}

static void shrink_input(void *data, const char *) {
  const std::string *path = (const std::string *)data;
  ASSERT_TRUE(set_size(*path, 0x3000));
}

static void make_target(void *data, const char *) {
  const std::string *path = (const std::string *)data;
  ASSERT_TRUE(make_dir(*path));
  ASSERT_TRUE(write_bytes(*path + "/keep", "mine"));
}

TEST(ExtractDriver, InputThatChangesDuringExtractionPublishesNothing) {
  struct {
    void (*hook)(void *, const char *);
    OrvCtrExtractResult result;
    const char *error;
  } cases[] = {
      {change_input, ORV_CTR_EXTRACT_FORMAT, "archive SHA-256 mismatch"},
      {shrink_input, ORV_CTR_EXTRACT_IO, "cannot read CIA input"},
  };
  for (const auto &c : cases) {
    Scene s;
    CtrHooks hooks = {c.hook, &s.input, nullptr, nullptr, nullptr};
    std::string target = s.dir / "out/x";
    Outcome outcome = extract(s.input, target.c_str(), nullptr, &hooks);
    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_FALSE(read_tree(s.dir.path).count("out/x"));
    EXPECT_TRUE(entries_starting_with(s.out, ".orv-").empty());
  }
}

// A path with every separator a slash: the program names an output as it
// resolved it, and on Windows the part that existed then has backslashes.
static std::string slashes(std::string text) {
  for (char &c : text)
    if (c == '\\') c = '/';
  return text;
}

TEST(ExtractDriver, OutputThatAppearsMeanwhileIsNeverOverwritten) {
  Scene s;
  std::string target = s.dir / "out/x";
  CtrHooks hooks = {make_target, &target, nullptr, nullptr, nullptr};
  Outcome outcome = extract(s.input, target.c_str(), nullptr, &hooks);
  EXPECT_EQ(outcome.result, ORV_CTR_EXTRACT_EXISTS);
  EXPECT_EQ(slashes(outcome.error), slashes("output already exists; no cache reuse or overwrite: " + target));
  std::map<std::string, std::string> tree = read_tree(s.out);
  EXPECT_EQ(tree, (std::map<std::string, std::string>{{"x", "/"}, {"x/keep", "mine"}}));
}

// Two extractions of one input to one output: a nested run publishes first, the
// outer one then fails cleanly.
static void nested_extraction(void *data, const char *) {
  const std::string *paths = (const std::string *)data;  // input, target
  Outcome inner = extract(paths[0], paths[1].c_str(), nullptr);
  EXPECT_EQ(inner.result, ORV_CTR_EXTRACT_OK) << inner.error;
}

TEST(ExtractDriver, SecondOfTwoConcurrentExtractionsFailsCleanly) {
  Scene s;
  std::string paths[2] = {s.input, s.dir / "out/x"};
  CtrHooks hooks = {nested_extraction, paths, nullptr, nullptr, nullptr};
  Outcome outer = extract(s.input, paths[1].c_str(), nullptr, &hooks);
  EXPECT_EQ(outer.result, ORV_CTR_EXTRACT_EXISTS);
  EXPECT_EQ(slashes(outer.error), slashes("output already exists; no cache reuse or overwrite: " + paths[1]));
  std::map<std::string, std::string> tree = read_tree(s.out);
  EXPECT_TRUE(tree.count("x/manifest.ini"));
  EXPECT_TRUE(entries_starting_with(s.out, ".orv-").empty());
}

TEST(ExtractDriver, TwoProcessesAtOnceOnePublishes) {
  Scene s;
  std::string target = s.dir / "out/x";
  ChildResult results[2];
  std::thread first([&] { results[0] = run_child({ORV_TOOL_PATH, "-x", "--output", target, s.input}); });
  std::thread second([&] { results[1] = run_child({ORV_TOOL_PATH, "-x", "--output", target, s.input}); });
  first.join();
  second.join();
  int published = (results[0].status == 0) + (results[1].status == 0);
  EXPECT_EQ(published, 1);
  // The loser is told the output exists, whether it found it there at the
  // start or when it came to publish.
  for (const ChildResult &result : results) {
    if (result.status == 0) continue;
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(slashes(result.err),
              slashes("orvalis-3ds: output already exists; no cache reuse or overwrite: " +
                      absolute_of(target) + "\n"));
  }
  EXPECT_TRUE(read_tree(s.dir.path).count("out/x/manifest.ini"));
  EXPECT_TRUE(entries_starting_with(s.out, ".orv-").empty());
}

#ifndef _WIN32
// A parent folder the user may not write to: nothing is created, the message says why.
// (Permission bits and ordinary users are this host's.)
TEST(ExtractDriver, ReadOnlyParentFolder) {
  Scene s;
  ASSERT_EQ(chmod(s.dir.path.c_str(), 0755), 0);
  ASSERT_EQ(chmod((s.dir / "in").c_str(), 0755), 0);
  ASSERT_EQ(chmod(s.input.c_str(), 0644), 0);
  // A copy of the program beside the input, so that an ordinary user can run it
  // wherever the build folder lies.
  std::string program = s.dir / "in/orvalis-3ds";
  ASSERT_TRUE(write_bytes(program, read_bytes(ORV_TOOL_PATH)));
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  std::vector<std::string> prefix;
  if (geteuid() == 0) {
    // Root ignores permission bits: run the program as an ordinary user.
    prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    std::vector<std::string> probe = prefix;
    probe.insert(probe.end(), {"/bin/sh", "-c", "test -x \"$0\" && test -r \"$1\"", program, s.input});
    if (access("/usr/bin/setpriv", X_OK) != 0 || run_child(probe).status != 0)
      GTEST_SKIP() << "cannot run the program as an ordinary user here";
  }
  ASSERT_EQ(chmod(s.out.c_str(), 0555), 0);
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), {program, "-x", "--output", s.dir / "out/x", s.input});
  auto before = read_tree(s.dir.path);
  ChildResult result = run_child(argv);
  EXPECT_EQ(result.status, 1) << result.err;
  // The staging folder it tried to make, and the system's reason.
  std::string start =
      "orvalis-3ds: cannot create private staging directory: " + absolute_of(s.out) + "/.orv-";
  EXPECT_EQ(result.err.substr(0, start.size()), start) << result.err;
  EXPECT_EQ(result.err.substr(result.err.size() - 20), ": Permission denied\n") << result.err;
  EXPECT_EQ(read_tree(s.dir.path), before);
  chmod(s.out.c_str(), 0755);
}
#endif

// The room an extraction needs is asked of the volume of the output's nearest
// existing folder before the bulk of the input is read. Below it the run is
// refused with nothing created and the input read no further than its tables;
// at it, or where the volume cannot say (0), the run goes on. The figure
// covers what each container writes and stays within twice its input.
namespace {

struct Volume {
  uint64_t free;
  std::string asked;  // the folder the volume was asked about
};

uint64_t free_space_of(void *data, const char *folder) {
  Volume *volume = (Volume *)data;
  volume->asked = folder;
  return volume->free;
}

struct Attempt {
  OrvCtrExtractResult result;
  std::string error;
  OrvCtrFacts facts = {};
  uint64_t read = 0;  // bytes read, as progress told them
  ~Attempt() {
    free(facts.contents);
    free(facts.output);
  }
};

void run_with(Attempt *run, const std::string &input, const std::string &out, Volume *volume) {
  OrvCtrRequest request = {};
  request.facts = &run->facts;
  request.context = &run->read;
  request.progress = [](void *context, uint64_t done, uint64_t) { *(uint64_t *)context = done; };
  CtrHooks hooks = {};
  hooks.free_space = free_space_of;
  hooks.data = volume;
  char error[512];
  run->result =
      ctr_extract(input.c_str(), out.c_str(), nullptr, &request, nullptr, error, sizeof error, &hooks);
  run->error = error;
}

}  // namespace

TEST(ExtractDriver, FreeSpaceIsCheckedBeforeTheBulkIsRead) {
  for (const char *suffix : {"cia", "3ds", "cxi", "3dsx"}) {
    SCOPED_TRACE(suffix);
    ScratchDir dir;
    std::string input = dir / (std::string("game.") + suffix);
    ASSERT_TRUE(write_bytes(input, read_bytes(std::string(ORV_SOURCE_DIR) + "/samples/sample." + suffix)));
    uint64_t size = orv_file_size(input.c_str());
    std::string out = dir / "new/deeper/out";

    Volume full = {1, ""};
    Attempt refused;
    run_with(&refused, input, out, &full);
    uint64_t needed = refused.facts.space_needed;
    EXPECT_EQ(refused.result, ORV_CTR_EXTRACT_IO);
    EXPECT_EQ(refused.error, "not enough free space: the extraction needs " + std::to_string(needed) +
                                 " bytes, 1 available");
    EXPECT_TRUE(refused.facts.have & ORV_FACT_SPACE);
    // The nearest folder that exists: the one holding the input.
    EXPECT_TRUE(entry_exists(full.asked + "/game." + suffix)) << full.asked;
    EXPECT_LT(refused.read, size);
    EXPECT_FALSE(entry_exists(dir / "new"));

    for (uint64_t free : {needed, (uint64_t)0}) {
      Volume volume = {free, ""};
      Attempt run;
      run_with(&run, input, out, &volume);
      ASSERT_EQ(run.result, ORV_CTR_EXTRACT_OK) << run.error;
      EXPECT_EQ(run.facts.space_needed, needed);
      EXPECT_LE(run.facts.total_bytes, needed);
      EXPECT_LE(needed, 2 * size + CTR_OUTPUT_SLACK);
      orv_remove_tree((dir / "new").c_str());
    }
  }
}
