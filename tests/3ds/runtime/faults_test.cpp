// Fault injection, SQLite style: a complete extraction is traced once to count
// its system calls; then, for every kind and every N, the program runs again
// with the Nth call of that kind failed (strace's injection, from outside the
// unchanged program) and must end with a documented message and status,
// publish nothing (or everything, when the failed call did not matter), leave
// no staging folder and change nothing outside its output's parent.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "common.h"
#include "ctr_builder.h"
#include "ctr_loader.h"
#include "loader_messages.h"
#include "romfs_builder.h"
#include "threedsx_builder.h"
#include "tree.h"

namespace {

// The calls failed, by the kind they stand for: opening files and folders
// (openat), reading (read, and pread64 for the input) and writing, closing, folder creation, renaming,
// copying inside the system (copy_file_range, which falls back to reading and writing),
// syncing (the parent after the rename, the writeback of each file, the whole volume before it), removal
// of files and folders (unlinkat), folder listing (getdents64), status queries (newfstatat), positioning,
// descriptor flags and the staging folder's hold.
const char *const kinds[] = {"openat", "read",     "pread64",    "write",      "copy_file_range",
                             "close",  "mkdir",    "renameat2",  "fsync",      "sync_file_range",
                             "syncfs", "unlinkat", "getdents64", "newfstatat", "lseek",
                             "fcntl",  "flock"};
// Threads are refused, so that the program works in one thread (as it does
// wherever threads cannot start) and the Nth call of a kind is the same call
// in every run. strace injects only into calls it traces, so the traced set
// always holds them.
const char *const one_thread = "inject=clone3,clone:error=EAGAIN";
const char *const threads = "clone3,clone";
const char *const errnos[] = {"EIO", "ENOSPC", "EACCES", "EMFILE"};

// Compressed code, RomFS with nested folders, two stored contents and a meta section.
CiaPlan representative() {
  CiaPlan plan;
  plan.ncch.text = {0x00100000, 3, 0x2ff0};
  plan.ncch.ro = {0x00103000, 1, 0x800};
  plan.ncch.data = {0x00104000, 2, 0x1100};
  plan.ncch.code = pattern_bytes(0x5100, 0x21);
  plan.ncch.compress = true;
  plan.ncch.romfs = build_romfs({{"a.txt", "alpha"},
                                 {"sub/deeper/b.bin", std::string(3000, 'b')},
                                 {"sub/empty.dat", ""},
                                 {"nothing", RomfsEntry::folder}})
                        .bytes;
  plan.meta = pattern_bytes(0x400, 4);
  plan.contents = {ContentPlan{0x00000000, 0, 0, true, true, {}},
                   ContentPlan{0x12345678, 1, 0, true, false, pattern_bytes(0x777, 3)}};
  return plan;
}

// Relocations in every segment, an SMDH and a RomFS with a nested folder.
Bytes representative_3dsx() {
  ThreedsxPlan plan;
  plan.extended = true;
  plan.code = pattern_bytes(0x1800, 1);
  plan.rodata = pattern_bytes(0x300, 2);
  plan.data = pattern_bytes(0x200, 3);
  plan.bss = 0x1000;
  plant(plan, THREEDSX_CODE, 0x10, THREEDSX_ABSOLUTE, 0x2010);
  plant(plan, THREEDSX_RODATA, 0x20, THREEDSX_RELATIVE, 0x10000100);
  plant(plan, THREEDSX_DATA, 0x08, THREEDSX_ABSOLUTE, 0x3000);
  plan.smdh = smdh_bytes(7);
  plan.romfs = romfs_level3({{"a.txt", "alpha"}, {"sub/deeper/b.bin", std::string(3000, 'b')}});
  return build_3dsx(plan);
}

// The tracer's path, empty where it is not installed.
std::string strace_path() {
  char *found = orv_find_tool("strace");
  std::string path = found ? found : "";
  free(found);
  return path;
}
const std::string strace = strace_path();

bool have_strace() { return !strace.empty() && run_child({strace, "-V"}).status == 0; }

ChildOptions quiet_sanitizers() {
  ChildOptions options;
  // The leak check stops the world with ptrace, which a traced process cannot.
  options.env = {"ASAN_OPTIONS=detect_leaks=0"};
  return options;
}

struct Call {
  std::string kind;
  std::string line;
};

// Traces one run and lists its calls of the kinds above, from the first one
// that names the input (the start-up of the runtime before it is not ours).
std::vector<Call> trace_calls(const std::string &input, const std::string &output, const std::string &log) {
  std::string list;
  for (const char *kind : kinds) list += std::string(list.empty() ? "" : ",") + kind;
  ChildResult traced = run_child({strace, "-qq", "-o", log, "-e", "trace=" + list + "," + threads, "-e",
                                  one_thread, ORV_TOOL_PATH, "-x", "--output", output, input},
                                 quiet_sanitizers());
  EXPECT_LE(traced.status, 1) << traced.err;
  std::ifstream in(log);
  std::vector<Call> calls;
  for (std::string line; std::getline(in, line);) {
    size_t open = line.find('(');
    if (open == std::string::npos) continue;
    calls.push_back(Call{line.substr(0, open), line});
  }
  return calls;
}

struct Job {
  std::string kind;
  int n;
  std::string error;
  std::string call;  // the traced call that fails
};

// The number after the last "= " of a traced call (its result), or -1.
int result_of(const std::string &line) {
  size_t at = line.rfind("= ");
  return at == std::string::npos ? -1 : atoi(line.c_str() + at + 2);
}

// Jobs for every call of the given kinds after the program first names the
// input. Calls on descriptors are those on descriptors the program opened
// itself and has not closed since: its standard streams and the runtime's own
// pipes (the sanitizers probe memory by writing to one, which may reuse the
// number of a file the program closed) are not its work.
std::vector<Job> jobs_for(const std::vector<Call> &calls, const std::string &input,
                          const std::vector<std::string> &wanted) {
  static const char *const on_descriptor[] = {"read",  "pread64",    "write",  "copy_file_range",
                                              "close", "fsync",      "syncfs", "sync_file_range",
                                              "flock", "getdents64", "lseek",  "fcntl"};
  std::map<std::string, int> seen;
  std::vector<int> opened;
  bool started = false;
  std::vector<Job> jobs;
  for (const Call &call : calls) {
    int n = ++seen[call.kind];
    if (!started && call.line.find(input) != std::string::npos) started = true;
    if (!started) continue;
    if (call.kind == "openat" || call.line.find("F_DUPFD") != std::string::npos)
      opened.push_back(result_of(call.line));
    const bool on_fd =
        std::find(std::begin(on_descriptor), std::end(on_descriptor), call.kind) != std::end(on_descriptor);
    const int fd = on_fd ? atoi(call.line.c_str() + call.kind.size() + 1) : -1;
    const auto mine = std::find(opened.begin(), opened.end(), fd);
    if (std::find(wanted.begin(), wanted.end(), call.kind) != wanted.end() &&
        (!on_fd || mine != opened.end()))
      jobs.push_back(Job{call.kind, n, errnos[jobs.size() % 4], call.line.substr(0, 120)});
    if (call.kind == "close" && result_of(call.line) == 0 && mine != opened.end()) opened.erase(mine);
  }
  return jobs;
}

ChildResult run_failing(const Job &job, const std::string &input, const std::string &output) {
  return run_child(
      {strace, "-qq", "-o", "/dev/null", "-e", "trace=" + job.kind + "," + threads, "-e", one_thread, "-e",
       "inject=" + job.kind + ":error=" + job.error + ":when=" + std::to_string(job.n), ORV_TOOL_PATH, "-x",
       "--output", output, input},
      quiet_sanitizers());
}

// Runs the jobs on every processor, each in a parent folder of its own, and
// hands each outcome to `check` (under a lock).
template <typename Check>
void run_all(const std::vector<Job> &jobs, const std::string &input, const std::string &parents,
             Check check) {
  std::atomic<size_t> next{0};
  std::mutex lock;
  std::vector<std::thread> workers;
  for (unsigned w = 0; w < std::max(2u, orv_cpu_count()); w++) {
    workers.emplace_back([&] {
      for (size_t i; (i = next++) < jobs.size();) {
        std::string parent = parents + "/" + std::to_string(i);
        make_dir(parent);
        ChildResult result = run_failing(jobs[i], input, parent + "/out");
        std::lock_guard<std::mutex> hold(lock);
        check(jobs[i], result, parent);
      }
    });
  }
  for (std::thread &worker : workers) worker.join();
}

std::string describe(const Job &job) {
  return job.kind + " #" + std::to_string(job.n) + " failed with " + job.error + " (" + job.call + ")";
}

// The one documented line of a failure: the loader's message with its code's
// status, or the front end's refusal when the failed call was its own test.
bool documented_line(const ChildResult &result) {
  const std::string prefix = "orvalis-3ds: ";
  const std::string &err = result.err;
  if (err.rfind(prefix, 0) != 0 || err.back() != '\n' || err.find('\n') != err.size() - 1) return false;
  std::string message = err.substr(prefix.size(), err.size() - prefix.size() - 1);
  if (result.status == 2) {
    for (const char *suffix : {"cia", "3ds", "cci", "cxi", "3dsx"})
      if (message.rfind(std::string("expected a readable .") + suffix + " file: ", 0) == 0) return true;
    return false;
  }
  if (result.status == 3) return documented_failure(ORV_CTR_EXTRACT_UNSUPPORTED, message);
  if (result.status != 1) return false;
  for (OrvCtrExtractResult code :
       {ORV_CTR_EXTRACT_IO, ORV_CTR_EXTRACT_FORMAT, ORV_CTR_EXTRACT_LIMIT, ORV_CTR_EXTRACT_EXISTS})
    if (documented_failure(code, message)) return true;
  return false;
}

// Traces one extraction of `package`, written as `name`, then fails every call
// of every kind in turn; `entries` is the least the complete output holds.
void fail_every_call(const Bytes &package, const std::string &name, size_t entries) {
  ScratchDir dir;
  ASSERT_TRUE(make_dir(dir / "in"));
  ASSERT_TRUE(make_dir(dir / "parents"));
  std::string input = dir / ("in/" + name);
  ASSERT_TRUE(write_package(input, package));
  const auto inputs = read_tree(dir / "in");

  ASSERT_TRUE(make_dir(dir / "reference"));
  std::vector<Call> calls = trace_calls(input, dir / "reference/out", dir / "trace");
  const auto complete = read_tree(dir / "reference/out");
  ASSERT_GE(complete.size(), entries) << "the traced run did not extract";
  std::vector<Job> jobs =
      jobs_for(calls, input, std::vector<std::string>(std::begin(kinds), std::end(kinds)));
  std::map<std::string, int> per_kind;
  for (const Job &job : jobs) per_kind[job.kind]++;
  for (const char *kind : {"openat", "pread64", "write", "copy_file_range", "close", "mkdir", "renameat2",
                           "fsync", "syncfs", "flock", "newfstatat"})
    EXPECT_GT(per_kind[kind], 0) << kind << " was never called";

  int harmless = 0;
  run_all(jobs, input, dir / "parents",
          [&](const Job &job, const ChildResult &result, const std::string &parent) {
            std::string what = describe(job);
            if (result.status == 0) {
              // A call whose failure changes nothing (a best-effort sync, the input's
              // final close): the output must then be complete.
              harmless++;
              if (getenv("ORV_FAULTS_VERBOSE")) std::cout << "no effect: " << what << "\n";
              EXPECT_EQ(read_tree(parent + "/out"), complete) << what;
              EXPECT_EQ(read_tree(parent).size(), complete.size() + 1) << what;
            } else {
              EXPECT_TRUE(documented_line(result))
                  << what << ": status " << result.status << ", " << result.err;
              // The flush before the rename is the only one whose failure fails the run.
              if (job.kind == "syncfs") {
                EXPECT_EQ(result.err, "orvalis-3ds: cannot flush extracted files to disk\n") << what;
              }
              EXPECT_TRUE(read_tree(parent).empty()) << what << ": something was left";
            }
            remove_everything(parent);
          });
  EXPECT_EQ(read_tree(dir / "in"), inputs);
  EXPECT_EQ(read_tree(dir / "parents").size(), 0u);
  EXPECT_EQ(entries_starting_with(dir.path, "").size(), 4u) << "in, parents, reference and trace only";
  testing::Test::RecordProperty("injected_faults", (int)jobs.size());
  testing::Test::RecordProperty("harmless_faults", harmless);
  std::cout << jobs.size() << " injected faults, " << harmless << " without effect on the result\n";
}

// One system call of a traced run, joined from its start and its completion
// where threads interleaved them: the lines they were seen on, its name, its
// arguments and its result.
struct Traced {
  size_t start, end;
  std::string name, args;
  long result;
};

// Every call of `log` (strace -f -o), in the order they completed.
std::vector<Traced> read_trace(const std::string &log) {
  std::ifstream in(log);
  std::map<std::string, std::pair<size_t, std::string>> pending;  // by thread
  std::vector<Traced> calls;
  size_t index = 0;
  for (std::string line; std::getline(in, line); index++) {
    size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    size_t call_at = line.find_first_not_of(' ', space);
    if (call_at == std::string::npos) continue;
    std::string thread = line.substr(0, space), text = line.substr(call_at);
    size_t start = index;
    const std::string unfinished = " <unfinished ...>";
    if (text.size() > unfinished.size() &&
        text.compare(text.size() - unfinished.size(), unfinished.size(), unfinished) == 0) {
      pending[thread] = {index, text.substr(0, text.size() - unfinished.size())};
      continue;
    }
    if (text.rfind("<... ", 0) == 0) {
      size_t resumed = text.find(" resumed>");
      if (resumed == std::string::npos || !pending.count(thread)) continue;
      start = pending[thread].first;
      text = pending[thread].second + text.substr(resumed + 9);
      pending.erase(thread);
    }
    // "name(args) = result", the result aligned by blanks after a short call.
    size_t open = text.find('('), equals = text.rfind(" = ");
    size_t close = equals == std::string::npos ? equals : text.find_last_of(')', equals);
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    calls.push_back(Traced{start, index, text.substr(0, open), text.substr(open + 1, close - open - 1),
                           atol(text.c_str() + equals + 3)});
  }
  return calls;
}

// The quoted path of a call's arguments ("" when none), its octal escapes
// (bytes outside ASCII) and backslash escapes undone.
std::string quoted(const std::string &args) {
  size_t a = args.find('"');
  std::string path;
  for (size_t i = a == std::string::npos ? args.size() : a + 1; i < args.size() && args[i] != '"'; i++) {
    if (args[i] != '\\' || i + 1 >= args.size()) {
      path += args[i];
    } else if (args[i + 1] >= '0' && args[i + 1] <= '7' && i + 3 < args.size()) {
      path += (char)std::stoi(args.substr(i + 1, 3), nullptr, 8);
      i += 3;
    } else {
      path += args[++i];
    }
  }
  return path;
}

bool below(const std::string &path, const std::string &folder) {
  return !folder.empty() && path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

// What a traced extraction did with its staging folder, in the trace's order.
struct Publication {
  std::string stage;
  std::map<std::string, std::string> created;  // files and folders created in the stage: "/" or ""
  size_t last_change = 0;       // where the last creation, write or close in the stage completed
  std::vector<size_t> flushes;  // syncfs of the stage's volume: where each started and ended
  std::vector<size_t> flush_ends;
  size_t rename_start = 0, rename_end = 0;
  std::vector<size_t> parent_syncs;  // fsync of the output's parent: where each started
  size_t other_syncs = 0;            // any other flush of any kind
};

Publication trace_publication(const std::string &log, const std::string &output) {
  Publication p;
  std::string parent = output.substr(0, output.rfind('/'));
  std::map<long, std::string> open;  // descriptor -> path
  for (const Traced &call : read_trace(log)) {
    std::string path = quoted(call.args);
    long fd = atol(call.args.c_str());
    std::string on = open.count(fd) ? open[fd] : "";
    if (call.name == "mkdir" && call.result == 0 && p.stage.empty() && below(path, parent) &&
        path.find("/.orv-") != std::string::npos) {
      p.stage = path;
    } else if (call.name == "mkdir" && call.result == 0 && below(path, p.stage)) {
      p.created[path.substr(p.stage.size() + 1)] = "/";
      p.last_change = call.end;
    } else if (call.name == "openat" && call.result >= 0) {
      open[call.result] = path;
      if (call.args.find("O_CREAT") != std::string::npos && below(path, p.stage)) {
        p.created[path.substr(p.stage.size() + 1)] = "";
        p.last_change = call.end;
      }
    } else if ((call.name == "write" || call.name == "pwrite64" || call.name == "close") &&
               below(on, p.stage)) {
      p.last_change = call.end;
    } else if (call.name == "copy_file_range") {
      // "IN, [OFFSET], OUT, ...": what changes is the file it writes to.
      size_t out = call.args.find("], ");
      long to = out == std::string::npos ? -1 : atol(call.args.c_str() + out + 3);
      if (open.count(to) && below(open[to], p.stage)) p.last_change = call.end;
    } else if (call.name == "syncfs" && on == p.stage) {
      p.flushes.push_back(call.start);
      p.flush_ends.push_back(call.end);
    } else if (call.name == "renameat2" && call.result == 0 && path == p.stage) {
      p.rename_start = call.start;
      p.rename_end = call.end;
    } else if (call.name == "fsync" && on == parent) {
      p.parent_syncs.push_back(call.start);
    } else if (call.name == "fsync" || call.name == "fdatasync" || call.name == "syncfs" ||
               call.name == "sync") {
      p.other_syncs++;
    }
    if (call.name == "close") open.erase(fd);
  }
  return p;
}

// A card with a logo, a RomFS with its hash tree and a manual partition.
CciPlan representative_card() {
  CciPlan card;
  card.ncch = representative().ncch;
  card.ncch.logo = pattern_bytes(0x200, 6);
  card.partitions = {{1, data_ncch(build_romfs({{"manual.txt", "read me"}}).bytes), card.media_id + 1}};
  return card;
}

}  // namespace

TEST(Faults, EveryCallOfEveryKindFailedInTurn) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  fail_every_call(build_cia(representative()), "game.cia", 21);
}

TEST(Faults, EveryCallOfACartridgeExtractionFailedInTurn) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  fail_every_call(build_cci(representative_card()), "game.3ds", 17);
}

TEST(Faults, EveryCallOfA3dsxExtractionFailedInTurn) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  fail_every_call(representative_3dsx(), "game.3dsx", 10);
}

// The calls of whole extractions, threads and all, traced from outside: a
// durable run flushes everything it created after its last write and before
// the rename, and the parent after it; with --no-sync nothing is flushed.
TEST(Faults, PublicationWaitsForEverythingStagedToReachTheDisk) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  ScratchDir dir;
  std::vector<std::pair<std::string, std::string>> inputs;
  const std::pair<std::string, Bytes> built[] = {{"game.cia", build_cia(representative())},
                                                 {"game.3ds", build_cci(representative_card())},
                                                 {"game.3dsx", representative_3dsx()}};
  for (const auto &b : built) {
    ASSERT_TRUE(write_package(dir / b.first, b.second));
    inputs.push_back({b.first, dir / b.first});
  }
  for (const char *suffix : {"cia", "3ds", "cxi", "3dsx"})
    inputs.push_back(
        {std::string("sample.") + suffix, std::string(ORV_SOURCE_DIR) + "/samples/sample." + suffix});
  // Files made by other tools, where they are at hand; those refused (encrypted,
  // say) publish nothing and are passed over.
  const size_t made_here = inputs.size();
  std::string real = std::string(ORV_SHARED_DIR) + "/fixtures/real";
  char **names = nullptr;
  size_t count = 0;
  if (orv_list_dir(real.c_str(), &names, &count) == 0) {
    for (size_t i = 0; i < count; i++)
      if (orv_ctr_container(names[i]) != ORV_CTR_NONE) inputs.push_back({names[i], real + "/" + names[i]});
    orv_free_strings(names, count);
  }
  // Packages named by hand (the benchmark's, say), separated by ':', must extract.
  const size_t real_end = inputs.size();
  if (const char *more = getenv("ORV_PUBLICATION_INPUTS")) {
    std::stringstream list(more);
    for (std::string path; std::getline(list, path, ':');)
      if (!path.empty()) inputs.push_back({path, path});
  }
  const std::string calls =
      "trace=openat,mkdir,write,pwrite64,copy_file_range,close,fsync,fdatasync,syncfs,sync,renameat2";
  size_t n = 0;
  for (const auto &input : inputs) {
    for (bool durable : {true, false}) {
      std::string output = dir / ("out" + std::to_string(n) + "/result"),
                  log = dir / ("trace" + std::to_string(n));
      n++;
      std::vector<std::string> argv = {strace, "-f", "-qq", "-s",          "0", "-o",
                                       log,    "-e", calls, ORV_TOOL_PATH, "-x"};
      if (!durable) argv.push_back("--no-sync");
      for (const std::string &arg : {std::string("--output"), output, input.second}) argv.push_back(arg);
      ChildResult run = run_child(argv, quiet_sanitizers());
      std::string what = input.first + (durable ? "" : " with --no-sync");
      if (n > 2 * made_here && n <= 2 * real_end && run.status != 0) continue;
      ASSERT_EQ(run.status, 0) << what << ": " << run.err;
      Publication p = trace_publication(log, output);
      ASSERT_FALSE(p.stage.empty()) << what;
      std::map<std::string, std::string> published;
      // Asked of the disk: a file of one byte, "/", reads like a folder in a tree.
      for (const auto &entry : read_tree(output))
        published[entry.first] = orv_is_dir((output + "/" + entry.first).c_str()) ? "/" : "";
      // Named, not dumped: a benchmark's tree has tens of thousands of entries.
      std::vector<std::string> unseen, unpublished;
      for (const auto &entry : published)
        if (!p.created.count(entry.first) || p.created[entry.first] != entry.second)
          unseen.push_back(entry.first);
      for (const auto &entry : p.created)
        if (!published.count(entry.first)) unpublished.push_back(entry.first);
      EXPECT_TRUE(unseen.empty() && unpublished.empty())
          << what << ": " << unseen.size() << " published entries not seen created, the first "
          << (unseen.empty() ? "" : unseen[0]) << "; " << unpublished.size()
          << " created and not published, the first " << (unpublished.empty() ? "" : unpublished[0]);
      ASSERT_GT(p.rename_end, 0u) << what;
      EXPECT_EQ(p.other_syncs, 0u) << what;
      if (!durable) {
        EXPECT_TRUE(p.flushes.empty()) << what;
        EXPECT_TRUE(p.parent_syncs.empty()) << what;
        continue;
      }
      ASSERT_EQ(p.flushes.size(), 1u) << what;
      EXPECT_GT(p.flushes[0], p.last_change)
          << what << ": a file or folder was changed after the flush began";
      EXPECT_LT(p.flush_ends[0], p.rename_start) << what;
      ASSERT_EQ(p.parent_syncs.size(), 1u) << what;
      EXPECT_GT(p.parent_syncs[0], p.rename_end) << what;
    }
  }
}

// The removal of a staging folder after a failure, failed in turn: what stays
// is only the staging folder (the test says so), and the next run removes it.
TEST(Faults, FailedCleanUpLeavesOnlyTheStagingFolder) {
  if (!have_strace()) GTEST_SKIP() << "strace is not installed";
  CiaPlan plan = representative();
  // A reserved device name deep in the RomFS fails the extraction late, with
  // the contents, the ExeFS and part of the tree already staged.
  plan.ncch.romfs = build_romfs({{"a.txt", "alpha"}, {"sub/deeper/b.bin", "b"}, {"zz/CON/x", "x"}}).bytes;
  ScratchDir dir;
  ASSERT_TRUE(make_dir(dir / "in"));
  ASSERT_TRUE(make_dir(dir / "parents"));
  std::string input = dir / "in/game.cia";
  ASSERT_TRUE(write_package(input, build_cia(plan)));
  ASSERT_TRUE(make_dir(dir / "reference"));
  std::vector<Call> calls = trace_calls(input, dir / "reference/out", dir / "trace");
  ASSERT_TRUE(read_tree(dir / "reference").empty());
  std::vector<Job> jobs = jobs_for(calls, input, {"unlinkat", "getdents64"});
  ASSERT_GT(jobs.size(), 10u);

  const std::string expected = "orvalis-3ds: unsafe RomFS directory name\n";
  int left = 0;
  run_all(jobs, input, dir / "parents",
          [&](const Job &job, const ChildResult &result, const std::string &parent) {
            std::string what = describe(job);
            EXPECT_EQ(result.status, 1) << what;
            EXPECT_EQ(result.err, expected) << what;
            auto stages = entries_starting_with(parent, ".orv-");
            EXPECT_LE(stages.size(), 1u) << what;
            EXPECT_EQ(read_tree(parent).size() == 0, stages.empty())
                << what << ": only a staging folder may stay";
            if (!stages.empty()) {
              left++;
              std::cout << "staging folder left: " << what << "\n";
              // Nobody holds it now: the next run into the parent removes it and says so.
              size_t bytes = 0;
              for (const auto &entry : read_tree(parent + "/" + stages[0]))
                if (entry.second != "/") bytes += entry.second.size();
              ChildResult again =
                  run_child({ORV_TOOL_PATH, "-x", "--output", parent + "/out", input}, quiet_sanitizers());
              EXPECT_EQ(again.err,
                        "orvalis-3ds: removed a staging folder left by an interrupted extraction: " +
                            stages[0] + " (" + std::to_string(bytes) + " bytes)\n" + expected)
                  << what;
              EXPECT_TRUE(read_tree(parent).empty()) << what;
            }
            remove_everything(parent);
          });
  EXPECT_GT(left, 0) << "no failed removal ever left anything: the calls were not injected";
  RecordProperty("injected_faults", (int)jobs.size());
  std::cout << jobs.size() << " injected faults in the clean-up, " << left << " left the staging folder\n";
}
#endif
