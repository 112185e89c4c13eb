// Front end: the modes that main hands the parsed command line to.
#pragma once

#include "board.h"

// Parsed command-line values that the extraction mode receives.
struct Request {
  const char *input;
  const char *output;
  const char *repo;
  OrvCtrModel model;
  bool extract_only;
  const char *argv0;
};

// Runs the extraction and returns the process exit status.
int extraction_mode(const Request *request);
