// Front end: the extraction mode (an extraction, or the inspection of --info
// and --list) and the choice of the work folder.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "ctr_loader.h"
#include "runtime.h"

#ifndef ORV_SOURCE_DIR
#define ORV_SOURCE_DIR ""
#endif
#ifndef ORV_BUILD_DIR
#define ORV_BUILD_DIR ""
#endif

// The one piece of global mutable state: a signal handler reaches nothing else.
// The number of the interrupt that arrived during the extraction, else 0.
static volatile sig_atomic_t interrupted = 0;

static void on_interrupt(int signal) { interrupted = signal; }

static bool visible_path(const char *path) {
  for (const unsigned char *p = (const unsigned char *)path; *p; p++)
    if (*p < 32 || *p == 127) return false;
  return true;
}

// The absolute folder that holds default outputs: "<data folder>/work/3ds", where the
// data folder is --repo, else the checkout of a development build, a portable copy's
// folder or the per-user folder.
static char *work_folder(const char *repo, const char *argv0) {
  char *data = nullptr;
  if (repo) {
    data = orv_strdup(repo);
  } else {
    char *program = orv_executable(argv0);
    char *program_dir = program ? orv_dirname(program) : nullptr;
    const char *checkout = ORV_SOURCE_DIR[0] ? ORV_SOURCE_DIR : nullptr;
    const char *build = ORV_BUILD_DIR[0] ? ORV_BUILD_DIR : nullptr;
    data = orv_data_dir(checkout, build, program_dir);
    free(program_dir);
    free(program);
  }
  char *work = data ? orv_work_dir(data) : orv_strdup("work");
  char *folder = orv_path_join(work, "3ds");
  char *absolute = orv_absolute(folder);
  free(folder);
  free(work);
  free(data);
  return absolute;
}

// What the loader's callbacks reach during one run.
struct Watch {
  Progress progress;
  Listing *listing;
  const OrvCtrFacts *facts;  // the input's size is known before anything is read
};

static void on_progress(void *data, uint64_t done, uint64_t total) {
  Watch *watch = (Watch *)data;
  progress_update(&watch->progress, done, total, watch->facts->input_size);
}

static void on_entry(void *data, const char *path, uint64_t size, bool folder) {
  Watch *watch = (Watch *)data;
  if (watch->listing) listing_entry(watch->listing, path, size, folder);
}

// A dead run's staging folder, removed (or not) before this run staged.
static void on_swept(void *data, const char *name, uint64_t bytes, bool removed) {
  Watch *watch = (Watch *)data;
  progress_erase(&watch->progress);
  fprintf(stderr, "orvalis-3ds: %s a staging folder left by an interrupted extraction: %s (%llu bytes)\n",
          removed ? "removed" : "cannot remove", name, (unsigned long long)bytes);
}

// The suffix a missing input's message names: the one given, in lower case,
// when it names a container; else "cia", the text scripts have long matched.
static void expected_suffix(const char *input, OrvCtrContainer container, char *suffix, size_t size) {
  snprintf(suffix, size, "cia");
  if (container == ORV_CTR_NONE) return;
  const char *dot = strrchr(input, '.');
  // A known container's suffix is short, so it always fits with its terminator.
  if (!dot || strlen(dot + 1) >= size) return;
  size_t n = 0;
  for (const char *c = dot + 1; *c; c++) suffix[n++] = (*c >= 'A' && *c <= 'Z') ? (char)(*c - 'A' + 'a') : *c;
  suffix[n] = '\0';
}

int extraction_mode(const Request *request) {
  OrvCtrBoard board = {};
  // The board only validates the model at this stage.
  if (!orv_ctr_board_init(&board, request->model)) return 1;
  orv_ctr_board_shutdown(&board);

  if (!visible_path(request->input) || (request->output && !visible_path(request->output))) {
    fputs("orvalis-3ds: input/output paths may not contain control characters\n", stderr);
    return 2;
  }
  OrvCtrContainer container = orv_ctr_container(request->input);
  if (container == ORV_CTR_NONE || !orv_is_file(request->input)) {
    char suffix[8];
    expected_suffix(request->input, container, suffix, sizeof suffix);
    // The words scripts match first, then which input it was and what is wrong with it.
    const char *reason = container == ORV_CTR_NONE
                             ? "not a file this program reads: expected .cia, .3ds, .cci, .cxi or .3dsx"
                         : orv_is_dir(request->input) ? "a folder"
                                                      : "not found";
    fprintf(stderr, "orvalis-3ds: expected a readable .%s file: %s: %s\n", suffix, request->input, reason);
    return 2;
  }
  char *work = nullptr;
  if (!request->output) {
    work = work_folder(request->repo, request->argv0);
    if (!work) {
      fputs("orvalis-3ds: cannot resolve the work folder\n", stderr);
      return 1;
    }
  }
  // The run's clock starts before anything is printed, so that a slow
  // standard output counts towards the second before the first drawing.
  Watch watch = {};
  progress_start(&watch.progress, !request->quiet && orv_is_terminal(stderr));
  bool extracting = request->task == TASK_EXTRACT;
  if (extracting && !request->quiet) printf("Extracting %s\n", request->input);

  if (request->task == TASK_LIST) watch.listing = listing_new();
  OrvCtrFacts facts = {};
  watch.facts = &facts;
  OrvCtrRequest run = {};
  run.mode = extracting ? ORV_CTR_MODE_EXTRACT : ORV_CTR_MODE_INSPECT;
  run.facts = &facts;
  run.entry = on_entry;
  run.progress = on_progress;
  run.swept = on_swept;
  run.no_sync = request->no_sync;
  run.context = &watch;
  char error[512];
  char *published = nullptr;
  // From here an interrupt stops the run, which then removes its staging
  // folder, before the program ends by that signal.
  run.stop = &interrupted;
  orv_catch_interrupts(on_interrupt);
  OrvCtrExtractResult result =
      orv_ctr_run(request->input, request->output, work, &run, &published, error, sizeof error);
  free(work);
  progress_erase(&watch.progress);
  if (interrupted) {
    free(published);
    listing_free(watch.listing);
    free(facts.contents);
    free(facts.output);
    // From the start of the line on a terminal: its "^C" is where the cursor was.
    fflush(stdout);
    fprintf(stderr, "%sorvalis-3ds: interrupted; nothing was published\n",
            orv_is_terminal(stderr) ? "\r" : "");
    orv_end_interrupted(interrupted);
  }

  if (request->task == TASK_INFO)
    print_report(stdout, request, &facts, result == ORV_CTR_EXTRACT_OK ? nullptr : error);
  if (request->task == TASK_LIST && result == ORV_CTR_EXTRACT_OK) listing_print(stdout, watch.listing);
  listing_free(watch.listing);
  free(facts.contents);
  free(facts.output);
  if (result != ORV_CTR_EXTRACT_OK) {
    fflush(stdout);
    fprintf(stderr, "orvalis-3ds: %s\n", error);
    return result == ORV_CTR_EXTRACT_UNSUPPORTED ? 3 : 1;
  }
  if (!extracting) return 0;
  if (!request->quiet) printf("Extracted %s\n", published);
  free(published);
  if (request->extract_only) return 0;
  fputs(
      "orvalis-3ds: extraction complete; ARM11 static compilation/execution is not implemented (stage 2b).\n",
      stderr);
  return 3;
}
