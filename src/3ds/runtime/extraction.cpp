// Front end: the extraction mode.
#include <cstdio>

#include "runtime.h"

int extraction_mode(const Request *request) {
  (void)request;
  fputs("orvalis-3ds: extraction is not available yet\n", stderr);
  return 1;
}
