// The command line, end to end: the built program as a child process, standard
// output, standard error and status checked byte for byte.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <string>
#include <vector>

#include "child.h"
#include "ctr_builder.h"

// The nine lines every usage text begins with, then the lines of the inspection options.
static const std::string nine_lines =
    "Usage: orvalis-3ds [--model old|new] [-x] [--output NEW_DIRECTORY] [--repo DIR] [--] game.cia\n"
    "       orvalis-3ds [--model old|new] --board-info\n"
    "Stage 2a: decrypted application CIA extraction and memory controller.\n"
    "  -x, --extract   extract only (no guest execution)\n"
    "  --output DIR    new output directory; default work/3ds/<title>-<sha256> of the data folder\n"
    "  --repo DIR      the data folder (default: the checkout, a portable copy's folder, else the\n"
    "                  user's data folder, as orvalis picks it; an installed build's work/ is in\n"
    "                  its cache folder)\n"
    "ARM11 static compilation/execution and encrypted content are not implemented.\n";
// What a wrong command line shows on standard error after its message, if any.
static const std::string usage = nine_lines + "Try 'orvalis-3ds --help' for more.\n";
// The help: every mode, option and exit status once, and the manual page.
static const std::string help =
    nine_lines + "\n" +
    "All forms and options (the lines above are the short form):\n"
    "  orvalis-3ds [--model old|new] [-x] [--no-sync] [--output NEW_DIRECTORY] [--repo DIR]\n"
    "              [--] game.cia\n"
    "  orvalis-3ds [--model old|new] --board-info\n"
    "  orvalis-3ds [--model old|new] [--repo DIR] --info [--json] [--quiet] [--] game.cia\n"
    "  orvalis-3ds [--model old|new] --list [--quiet] [--] game.cia\n"
    "  orvalis-3ds -h | --help | --version\n"
    "game.cia: a CIA package (.cia), a cartridge image (.3ds, .cci), an executable NCCH (.cxi)\n"
    "          or a 3DSX executable (.3dsx).\n"
    "\n"
    "Options:\n"
    "  -x, --extract     extract only; without it a successful extraction ends with status 3\n"
    "  --output DIR      the output folder to create; it must not exist\n"
    "  --repo DIR        the data folder whose work/3ds receives default outputs\n"
    "  --no-sync         publish without waiting until the output is on the disk: a crash or\n"
    "                    power cut soon after can leave it published and incomplete\n"
    "  --info            check the package as an extraction would and describe it; writes nothing\n"
    "  --json            with --info: the same facts as one JSON object\n"
    "  --list            every path an extraction would create, with its size; writes nothing\n"
    "  --quiet           no progress line and no Extracting/Extracted lines (errors still shown)\n"
    "  --model old|new   Old 3DS (default) or New 3DS board\n"
    "  --board-info      print the board profile and memory map\n"
    "  --                every later argument is the input, even one beginning with -\n"
    "  -h, --help        print this text\n"
    "  --version         print the program's name, version and licence\n"
    "\n"
    "Exit status:\n"
    "  0      extracted with -x; --info or --list found the package good; text shown\n"
    "  1      the package is malformed, the input cannot be read, the output failed, or a limit\n"
    "         was reached; nothing was published\n"
    "  2      the command line is wrong, or the input is missing, a folder or not of a known kind\n"
    "  3      unsupported package (encrypted, not an application), or extracted without -x\n"
    "  128+N  ended by signal N (an interrupt); nothing was published\n"
    "\n"
    "See orvalis-3ds(1).\n";

// The explicit std::string on the left makes the first + a string concatenation. The whole text is
// compared byte for byte, so the version printed by the tool must equal the ORV_VERSION this test
// was built with.
static const std::string version_text =
    std::string("orvalis-3ds ") + ORV_VERSION + "\nLicense MIT: <https://opensource.org/license/mit>.\n";

// Regions are listed by ascending physical address, and the FCRAM row must agree with the summary
// line: 0x08000000 bytes is 134217728, which is 128 MiB.
static const std::string old_report =
    "3DS board: Old 3DS\n"
    "ARM11 cores: 2\n"
    "Base clock: 268111856 Hz\n"
    "FCRAM: 128 MiB\n"
    "  IO         physical 0x10100000 size 0x00400000\n"
    "  MPCore     physical 0x17e00000 size 0x00002000\n"
    "  VRAM       physical 0x18000000 size 0x00600000\n"
    "  DSP RAM    physical 0x1ff00000 size 0x00080000\n"
    "  AXI WRAM   physical 0x1ff80000 size 0x00080000\n"
    "  FCRAM      physical 0x20000000 size 0x08000000\n";

// Differs from the old report in three places besides the title: four cores, an Extra RAM row
// placed by its address between VRAM and DSP RAM, and FCRAM doubled to 0x10000000 bytes, 256 MiB.
static const std::string new_report =
    "3DS board: New 3DS\n"
    "ARM11 cores: 4\n"
    "Base clock: 268111856 Hz\n"
    "FCRAM: 256 MiB\n"
    "  IO         physical 0x10100000 size 0x00400000\n"
    "  MPCore     physical 0x17e00000 size 0x00002000\n"
    "  VRAM       physical 0x18000000 size 0x00600000\n"
    "  Extra RAM  physical 0x1f000000 size 0x00400000\n"
    "  DSP RAM    physical 0x1ff00000 size 0x00080000\n"
    "  AXI WRAM   physical 0x1ff80000 size 0x00080000\n"
    "  FCRAM      physical 0x20000000 size 0x10000000\n";

// The three messages for a bad option value stand alone on standard error. They have no usage text
// after them, unlike what refused() and unexpected() build, so the two kinds are not
// interchangeable in a case.
static const std::string needs_output = "orvalis-3ds: --output requires a directory\n";
static const std::string needs_repo = "orvalis-3ds: --repo requires a directory\n";
static const std::string needs_model = "orvalis-3ds: --model requires old or new\n";

// Puts the program's prefix before the message and the short usage after it, so callers pass the
// bare sentence without a newline.
static std::string refused(const std::string &message) { return "orvalis-3ds: " + message + "\n" + usage; }

// The argument is echoed exactly as given, so a case must name the one the parser stopped at,
// which need not be the first on the line: for "a.cia b.cia" it is b.cia.
static std::string unexpected(const std::string &argument) {
  return "orvalis-3ds: unexpected argument: " + argument + "\n" + usage;
}

// One run and everything it must produce. The cases are brace-initialised by position, so
// reordering these fields would change the meaning of each table below.
struct CliCase {
  // Arguments after the program path, which expect_run adds itself. An empty list means the tool
  // is started with nothing.
  std::vector<std::string> args;
  int status;
  // The complete expected stream, as is err: an empty string asserts that nothing at all was
  // printed there.
  std::string out;
  std::string err;
};

// Runs the tool once and compares status and both streams. The checks are EXPECT, not ASSERT, so
// one run reports all its differences and the calling loop goes on to its remaining cases.
static void expect_run(const CliCase &c) {
  std::vector<std::string> argv = {ORV_TOOL_PATH};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  ChildResult result = run_child(argv);
  std::string shown;
  // Brackets keep argument boundaries and empty arguments visible in a failure: "--repo", "",
  // "game.cia" is shown as [--repo][][game.cia].
  for (const std::string &arg : c.args) shown += "[" + arg + "]";
  EXPECT_EQ(result.status, c.status) << shown;
  EXPECT_EQ(result.out, c.out) << shown;
  EXPECT_EQ(result.err, c.err) << shown;
}

// Requested help goes to standard output with status 0, while an incomplete command line gets the
// short usage on standard error with status 2. Arguments are handled from left to right, so what
// comes before --help still counts and what follows does not.
TEST(CommandLine, HelpAndUsage) {
  const CliCase cases[] = {
      {{}, 2, "", usage},
      {{"--help"}, 0, help, ""},
      {{"-h"}, 0, help, ""},
      {{"--model", "new", "-x", "--help", "--bogus"}, 0, help, ""},  // later arguments not examined
      {{"--model", "NEW", "--help"}, 2, "", needs_model},            // the model fails first
      {{"-x"}, 2, "", usage},                                        // options only, no input
      {{"--model", "new"}, 2, "", usage},
      {{"--output", "out", "--repo", "r"}, 2, "", usage},
  };
  for (const CliCase &c : cases) expect_run(c);
}

// An empty value is refused just like a missing one, and model names must match exactly, including
// case. The other cases fix which argument is blamed: with one input already taken, the next one
// is unexpected, whether "--" stands before both or between them.
TEST(CommandLine, OptionValues) {
  const CliCase cases[] = {
      {{"--output"}, 2, "", needs_output},
      {{"--output", ""}, 2, "", needs_output},
      {{"--repo"}, 2, "", needs_repo},
      {{"--repo", "", "game.cia"}, 2, "", needs_repo},
      {{"--model"}, 2, "", needs_model},
      {{"--model", "OLD"}, 2, "", needs_model},
      {{"--model", "older", "game.cia"}, 2, "", needs_model},
      {{"--model", "", "game.cia"}, 2, "", needs_model},
      {{"-"}, 2, "", unexpected("-")},
      {{"-xv", "game.cia"}, 2, "", unexpected("-xv")},
      {{"--extract=yes"}, 2, "", unexpected("--extract=yes")},
      {{"--bogus", "--model", "bad"}, 2, "", unexpected("--bogus")},  // reported as soon as reached
      {{"a.cia", "b.cia"}, 2, "", unexpected("b.cia")},
      {{"--", "-a.cia", "b.cia"}, 2, "", unexpected("b.cia")},
      {{"a.cia", "--", "b.cia"}, 2, "", unexpected("b.cia")},
      {{"--", "--", "--"}, 2, "", unexpected("--")},  // a second "--" is the input
  };
  for (const CliCase &c : cases) expect_run(c);
}

// The position of --board-info does not matter and repeating it is harmless. Next to an extraction
// option or an input it yields the bare usage with no message. After "--" the same word is a plain
// argument, here a second input, so it is reported as unexpected.
TEST(CommandLine, BoardReport) {
  const CliCase cases[] = {
      {{"--board-info"}, 0, old_report, ""},
      {{"--model", "old", "--board-info"}, 0, old_report, ""},
      {{"--board-info", "--model", "new"}, 0, new_report, ""},
      {{"--model", "old", "--model", "new", "--board-info"}, 0, new_report, ""},  // later value wins
      {{"--board-info", "--board-info"}, 0, old_report, ""},
      {{"--board-info", "-x"}, 2, "", usage},
      {{"--board-info", "--extract"}, 2, "", usage},
      {{"--board-info", "--output", "out"}, 2, "", usage},
      {{"--board-info", "--repo", "r"}, 2, "", usage},
      {{"--board-info", "game.cia"}, 2, "", usage},
      {{"--", "game.cia", "--board-info"}, 2, "", unexpected("--board-info")},
      {{"--board-info", "--help"}, 0, help, ""},
  };
  for (const CliCase &c : cases) expect_run(c);
}

// Values that look like options are taken as values; "--output --help" prints no help.
TEST(CommandLine, ValuesThatLookLikeOptions) {
  // The first two cases add --board-info so that the swallowed word shows: if --help were read as
  // an option the run would end with status 0 and the help. Taken as the value of --output, it
  // leaves a combination that --board-info does not accept.
  const CliCase cases[] = {
      {{"--output", "--help", "--board-info"}, 2, "", usage},
      {{"--repo", "-x", "--board-info"}, 2, "", usage},
      {{"--output", "--model"}, 2, "", usage},  // "--model" is the value; then no input
  };
  for (const CliCase &c : cases) expect_run(c);
}

// The inspection options: what may not be combined, each a one-line message and the usage.
TEST(CommandLine, InspectionOptions) {
  // Each message is tied to one rule. Cases such as "--info --board-info" have no input either,
  // yet expect this message, so a forbidden combination must be reported before a missing input.
  const std::string exclusive = refused("--info, --list and --board-info cannot be combined");
  const std::string info_alone = refused("--info takes no -x, --no-sync or --output");
  const std::string list_alone = refused("--list takes no -x, --no-sync, --output or --repo");
  const std::string json_alone = refused("--json is an option of --info");
  // The last two cases pass the combination rules and fail on the input itself: --repo is allowed
  // with --info, and after "--" the word --info is a file name. That name has no known suffix, so
  // the message falls back to ".cia". The relative names must not exist where the child runs.
  const CliCase cases[] = {
      {{"--version"}, 0, version_text, ""},
      {{"-x", "--version", "--bogus"}, 0, version_text, ""},
      {{"--info", "--list", "a.cia"}, 2, "", exclusive},
      {{"--info", "--board-info"}, 2, "", exclusive},
      {{"--board-info", "--list"}, 2, "", exclusive},
      {{"--info", "-x", "a.cia"}, 2, "", info_alone},
      {{"--output", "o", "--info", "a.cia"}, 2, "", info_alone},
      {{"--list", "--extract", "a.cia"}, 2, "", list_alone},
      {{"--list", "--output", "o", "a.cia"}, 2, "", list_alone},
      {{"--list", "--repo", "r", "a.cia"}, 2, "", list_alone},
      {{"--info", "--no-sync", "a.cia"}, 2, "", info_alone},
      {{"--list", "--no-sync", "a.cia"}, 2, "", list_alone},
      {{"--board-info", "--no-sync"}, 2, "", usage},
      {{"--json", "a.cia"}, 2, "", json_alone},
      {{"--json", "--list", "a.cia"}, 2, "", json_alone},
      {{"--info"}, 2, "", usage},
      {{"--list", "--quiet"}, 2, "", usage},
      {{"--board-info", "--quiet"}, 2, "", usage},
      {{"--info", "--repo", "r", "missing.cia"},
       2,
       "",
       "orvalis-3ds: expected a readable .cia file: missing.cia: not found\n"},
      {{"--list", "--", "--info"},
       2,
       "",
       "orvalis-3ds: expected a readable .cia file: --info: not a file this program reads: "
       "expected .cia, .3ds, .cci, .cxi or .3dsx\n"},
  };
  for (const CliCase &c : cases) expect_run(c);
}

// The exit statuses that --help lists, each against what the program does:
// a case of every kind of input the row names ends with that status.
TEST(CommandLine, HelpStatusesAreThoseTheProgramGives) {
  // The rows are read from the live output rather than from the help constant, so this test
  // compares what the tool prints with what it does.
  const std::string text = run_child({ORV_TOOL_PATH, "--help"}).out;
  const size_t table = text.find("Exit status:\n");
  // Fatal on purpose: the row lookup below starts searching at this offset.
  ASSERT_NE(table, std::string::npos);
  // The row of a status: its line and the lines that continue it.
  auto row = [&](const std::string &status) {
    // The newline and two spaces tie the match to the start of a row, and the trailing space stops
    // "1" from matching "128+N". The newline ending the heading serves for the first row.
    size_t at = text.find("\n  " + status + " ", table);
    // An unknown status gives an empty row, in which no words are found, so the caller's check
    // fails with a message.
    if (at == std::string::npos) return std::string();
    size_t end = at + 1;
    // Moves end from newline to newline while the following line starts with four spaces.
    // Continuation lines are indented deeper than that, whereas a new row has only two spaces
    // before its status and the blank line after the table has none.
    while ((end = text.find('\n', end + 1)) != std::string::npos && text.compare(end + 1, 4, "    ") == 0) {
    }
    // Drops the newline before the row and the one after it. Newlines inside a wrapped row stay,
    // so words looked up in it must lie on a single line of the help.
    return text.substr(at + 1, end - at - 1);
  };
  ScratchDir dir;
  // A package from the default plan has to be extractable, since the cases expecting 0 and 3
  // depend on it.
  ASSERT_TRUE(write_package(dir / "game.cia", build_cia(CiaPlan{})));
  // The accepted suffix gets this file past the name check, so its content is what fails, with
  // status 1. The text file below has a suffix that is refused, which gives status 2.
  ASSERT_TRUE(write_bytes(dir / "junk.cia", "not a package"));
  ASSERT_TRUE(write_bytes(dir / "notes.txt", "text"));
  ASSERT_TRUE(make_dir(dir / "folder.cia"));
  struct {
    std::vector<std::string> args;
    int status;
    std::string words;  // what the status's row says of this case
  } cases[] = {
      {{"-x", "--output", dir / "out0", dir / "game.cia"}, 0, "extracted with -x"},
      {{"--info", "--repo", dir / "data", dir / "game.cia"}, 0, "--info or --list found the package good"},
      {{"--board-info"}, 0, "text shown"},
      {{"-x", "--output", dir / "out1", dir / "junk.cia"}, 1, "the package is malformed"},
      {{"-x", "--output", dir / "out0", dir / "game.cia"}, 1, "the output failed"},  // exists now
      {{"--bogus"}, 2, "the command line is wrong"},
      {{"-x", dir / "missing.cia"}, 2, "the input is missing"},
      {{"-x", dir / "folder.cia"}, 2, "a folder"},
      {{"-x", dir / "notes.txt"}, 2, "not of a known kind"},
      {{"--output", dir / "out2", dir / "game.cia"}, 3, "extracted without -x"},
  };
  // The order of the table matters: the first case creates out0 and the fifth needs it to exist
  // already. The run without -x has its own folder, out2, because it extracts too before ending
  // with status 3.
  for (const auto &c : cases) {
    std::vector<std::string> argv = {ORV_TOOL_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The last argument labels the failure, so no case here may have an empty args list.
    EXPECT_EQ(run_child(argv).status, c.status) << c.args.back();
    // Checks the other half of the pairing: the row for the expected status must contain the words
    // describing this case, so changing either the behaviour or the help text alone fails the
    // test.
    EXPECT_NE(row(std::to_string(c.status)).find(c.words), std::string::npos)
        << c.words << " in: " << row(std::to_string(c.status));
  }
#ifndef _WIN32
  // An input that cannot be opened: read by no one but root, who reads anything,
  // so a FIFO stands in for it (the program opens regular files only).
  ASSERT_EQ(mkfifo((dir / "pipe.cia").c_str(), 0600), 0);
  // The pipe exists and has an accepted suffix, so the expected status is 1, not the 2 of a
  // missing or unknown input. Nothing ever writes to it, so the tool has to refuse it without
  // waiting for data.
  EXPECT_EQ(run_child({ORV_TOOL_PATH, "-x", "--output", dir / "out3", dir / "pipe.cia"}).status, 1);
  EXPECT_NE(row("1").find("the input cannot be read"), std::string::npos) << row("1");
#endif
  // For this row only the wording is compared. The status is looked up as the literal text
  // "128+N".
  EXPECT_NE(row("128+N").find("ended by signal N"), std::string::npos);
}
