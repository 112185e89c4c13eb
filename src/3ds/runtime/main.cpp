// Front end: command line, mode choice and the board report.
#include <cstdio>
#include <cstring>

#include "board.h"
#include "common.h"
#include "runtime.h"

// The nine lines every usage text has begun with: all that a command-line error
// shows, so that its message stays on screen.
static const char short_usage[] =
    "Usage: orvalis-3ds [--model old|new] [-x] [--output NEW_DIRECTORY] [--repo DIR] [--] game.cia\n"
    "       orvalis-3ds [--model old|new] --board-info\n"
    "Stage 2a: decrypted application CIA extraction and memory controller.\n"
    "  -x, --extract   extract only (no guest execution)\n"
    "  --output DIR    new output directory; default work/3ds/<title>-<sha256> of the data folder\n"
    "  --repo DIR      the data folder (default: the checkout, a portable copy's folder, else the\n"
    "                  user's data folder, as orvalis picks it; an installed build's work/ is in\n"
    "                  its cache folder)\n"
    "ARM11 static compilation/execution and encrypted content are not implemented.\n";

// The rest of --help: every mode, option and exit status once.
static const char full_usage[] =
    "\n"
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

// After the version, as GNU tools name theirs.
static const char licence_line[] = "License MIT: <https://opensource.org/license/mit>.";

// The two texts go out back to back as one, so the second opens with a blank line. Help that was
// asked for belongs on standard output and leaves the status to the caller, unlike usage_error.
static void help(void) {
  fputs(short_usage, stdout);
  fputs(full_usage, stdout);
}

// A wrong command line: the short form and where the rest is, on standard error; status 2.
static int usage_error(void) {
  fputs(short_usage, stderr);
  fputs("Try 'orvalis-3ds --help' for more.\n", stderr);
  return 2;
}

// Serves both an unknown option and a second input. It hands back usage_error's status 2, so a
// caller can return the call directly.
static int unexpected(const char *argument) {
  fprintf(stderr, "orvalis-3ds: unexpected argument: %s\n", argument);
  return usage_error();
}

// A command-line error: its one line, then the short usage.
static int refused(const char *message) {
  fprintf(stderr, "orvalis-3ds: %s\n", message);
  return usage_error();
}

// The ARM11 base clock, the same for both models.
static const unsigned long long base_clock_hz = 268111856ULL;

// Status 1 when the model is refused, before anything is printed. The profile is reached through
// the board, so the shutdown waits until the last region is out.
static int board_report(OrvCtrModel model) {
  OrvCtrBoard board = {};
  if (!orv_ctr_board_init(&board, model)) return 1;
  const OrvCtrProfile *profile = board.profile;
  // The shift by 20 turns bytes into MiB: 134217728 bytes print as 128. A remainder below one MiB
  // would be dropped.
  printf("3DS board: %s\nARM11 cores: %u\nBase clock: %llu Hz\nFCRAM: %u MiB\n", profile->name,
         profile->arm11_cores, base_clock_hz, (unsigned)(profile->fcram_size >> 20));
  for (size_t i = 0; i < profile->region_count; i++) {
    const OrvCtrRegion *region = &profile->regions[i];
    // Names are padded to ten columns to line the addresses up; a longer name is printed whole and
    // pushes its own row to the right.
    printf("  %-10s physical 0x%08x size 0x%08x\n", region->name, (unsigned)region->base,
           (unsigned)region->size);
  }
  orv_ctr_board_shutdown(&board);
  return 0;
}

// Three steps in order: read every argument, refuse combinations that make no sense, then run one
// mode, whose result becomes the exit status.
int main(int argc, char **argv) {
  orv_tool_console();
  // Takes the addresses of both variables, so it can replace them: it has to run before argc is
  // tested or argv is read.
  orv_tool_arguments(&argc, &argv);
  // Line by line where the runtime can (Windows' takes this as a full buffer,
  // and refuses a size of 0); everything printed is flushed before an error.
  setvbuf(stdout, nullptr, _IOLBF, 1 << 16);
  if (argc < 2) return usage_error();

  // Starts zeroed, because the checks after the loop read a null pointer or a false flag as "not
  // given". The task is assigned later only for --info and --list, so an extraction runs with this
  // initial value.
  Request request = {};
  request.model = ORV_CTR_OLD;
  request.argv0 = argv[0];
  // Set by --board-info, whereas --info sets inspect_info below.
  bool info = false;
  bool inspect_info = false, inspect_list = false;
  bool positional = false;

  // One pass from left to right, so the first argument that ends the run wins: "--help --bogus"
  // prints the help with status 0, "--bogus --help" fails with 2. Conflicts between options are
  // looked at only after the loop, so "--json --help" still prints the help.
  for (int i = 1; i < argc; i++) {
    const char *arg = argv[i];
    // Once "--" was seen, "-x" or even another "--" is taken as the input's name; there is still
    // room for just one.
    if (positional) {
      if (request.input) return unexpected(arg);
      request.input = arg;
    } else if (strcmp(arg, "--") == 0) {
      positional = true;
    } else if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
      help();
      return 0;
    } else if (strcmp(arg, "--version") == 0) {
      printf("orvalis-3ds %s\n%s\n", ORV_VERSION, licence_line);
      return 0;
    } else if (strcmp(arg, "--board-info") == 0) {
      info = true;
    } else if (strcmp(arg, "--info") == 0) {
      inspect_info = true;
    } else if (strcmp(arg, "--list") == 0) {
      inspect_list = true;
    } else if (strcmp(arg, "--json") == 0) {
      request.json = true;
    } else if (strcmp(arg, "--quiet") == 0) {
      request.quiet = true;
    } else if (strcmp(arg, "--no-sync") == 0) {
      request.no_sync = true;
    } else if (strcmp(arg, "-x") == 0 || strcmp(arg, "--extract") == 0) {
      request.extract_only = true;
    } else if (strcmp(arg, "--output") == 0 || strcmp(arg, "--repo") == 0) {
      // Only two spellings reach this branch, and their third character tells them apart: 'o' in
      // --output, 'r' in --repo.
      bool is_output = arg[2] == 'o';
      // An empty value is refused like a missing one. A value beginning with a dash is accepted:
      // "--output -x" names a folder "-x" and does not set extract_only.
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        fprintf(stderr, "orvalis-3ds: %s requires a directory\n", arg);
        return 2;
      }
      (is_output ? request.output : request.repo) = argv[++i];
    } else if (strcmp(arg, "--model") == 0) {
      // Null when --model comes last, which then fails both comparisons and ends in the error
      // branch.
      const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
      if (value && strcmp(value, "old") == 0) {
        request.model = ORV_CTR_OLD;
      } else if (value && strcmp(value, "new") == 0) {
        request.model = ORV_CTR_NEW;
      } else {
        fputs("orvalis-3ds: --model requires old or new\n", stderr);
        return 2;
      }
      // Steps over the value; otherwise the next turn would take "old" or "new" as the input.
      i++;
    } else if (arg[0] == '-') {
      // Options match only as whole words, so "--output=DIR" and a lone "-" end here too.
      return unexpected(arg);
    } else {
      if (request.input) return unexpected(arg);
      request.input = arg;
    }
  }

  // Counts modes, not arguments: "--info --list" adds up to 2 and is refused, while "--info
  // --info" stays at 1.
  if ((int)info + (int)inspect_info + (int)inspect_list > 1)
    return refused("--info, --list and --board-info cannot be combined");
  // Also catches --json next to --board-info, which is why the board branch below need not test
  // for it.
  if (request.json && !inspect_info) return refused("--json is an option of --info");
  if (inspect_info || inspect_list) {
    // These write nothing, so nothing names an output; --info shows where the default one would be.
    if (request.extract_only || request.output || request.no_sync || (inspect_list && request.repo))
      return refused(inspect_info ? "--info takes no -x, --no-sync or --output"
                                  : "--list takes no -x, --no-sync, --output or --repo");
    request.task = inspect_info ? TASK_INFO : TASK_LIST;
  }
  // The board report is the one mode that works without an input.
  if (!request.input && !info) return usage_error();
  if (info) {
    // Apart from --model, nothing else on the line has a meaning for the board report, so it is
    // refused rather than ignored.
    if (request.input || request.extract_only || request.output || request.repo || request.quiet ||
        request.no_sync)
      return usage_error();
    return board_report(request.model);
  }
  // Handles extraction, --info and --list alike, told apart by the task.
  return extraction_mode(&request);
}
