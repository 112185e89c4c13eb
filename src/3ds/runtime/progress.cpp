// Front end: the progress line of a long run on a terminal.
#include <cstdio>

#include "common.h"
#include "runtime.h"

static const double DELAY = 1.0;     // seconds before the first drawing
static const double INTERVAL = 0.1;  // seconds between drawings

void progress_start(Progress *progress, bool enabled) {
  progress->enabled = enabled;
  progress->start = orv_seconds();
  progress->drawn_at = 0;
  progress->width = 0;
}

static double mib(uint64_t bytes) { return (double)bytes / 1048576.0; }

// The share is that of all the work (every pass over the input); the size
// and the rate are the package's, as a user measures them.
void progress_update(Progress *progress, uint64_t done, uint64_t total, uint64_t size) {
  if (!progress->enabled) return;
  double now = orv_seconds();
  double elapsed = now - progress->start;
  if (elapsed <= DELAY || (progress->width != 0 && now - progress->drawn_at < INTERVAL)) return;
  progress->drawn_at = now;
  double share = total ? (double)done / (double)total : 0;
  char line[128];
  int width = snprintf(line, sizeof line, "%u%% of %.1f MiB, %.1f MiB/s", (unsigned)(share * 100), mib(size),
                       share * mib(size) / elapsed);
  if (width < 0) return;
  // Blanks cover what is left of a longer previous line.
  fprintf(stderr, "\r%s%*s", line, progress->width > width ? progress->width - width : 0, "");
  fflush(stderr);
  if (width > progress->width) progress->width = width;
}

void progress_erase(Progress *progress) {
  if (progress->width == 0) return;
  fprintf(stderr, "\r%*s\r", progress->width, "");
  fflush(stderr);
  progress->width = 0;
}
