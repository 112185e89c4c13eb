// Front end: the modes that main hands the parsed command line to.
#pragma once

#include <cstdint>
#include <cstdio>

#include "board.h"
#include "ctr_loader.h"

enum Task { TASK_EXTRACT, TASK_INFO, TASK_LIST };

// Parsed command-line values that the extraction mode receives.
struct Request {
  const char *input;
  const char *output;
  const char *repo;
  OrvCtrModel model;
  bool extract_only;
  const char *argv0;
  Task task;
  bool json;     // --info as one JSON object
  bool quiet;    // no progress line, no Extracting/Extracted lines
  bool no_sync;  // publish without flushing the output to the disk first
};

// Runs the extraction (or the inspection it was asked for) and returns the
// process exit status.
int extraction_mode(const Request *request);

// What --info and --list print: the report of the facts (as key: value lines
// or one JSON object), and the listing gathered from the loader's entries.
void print_report(FILE *stream, const Request *request, const OrvCtrFacts *facts, const char *error);
struct Listing;
Listing *listing_new(void);
void listing_entry(Listing *listing, const char *path, uint64_t size, bool folder);
void listing_print(FILE *stream, const Listing *listing);
void listing_free(Listing *listing);

// The progress line on standard error: drawn only on a terminal, only once a
// run has taken more than a second, at most ten times a second.
struct Progress {
  bool enabled;
  double start;
  double drawn_at;
  int width;  // of the line on screen, 0 when none is
};
void progress_start(Progress *progress, bool enabled);
// `done` of `total` bytes of work, on a package of `size` bytes.
void progress_update(Progress *progress, uint64_t done, uint64_t total, uint64_t size);
void progress_erase(Progress *progress);
