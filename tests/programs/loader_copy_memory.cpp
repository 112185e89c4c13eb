// Copies the whole of the input file with ctr_copy and prints by how much the
// peak resident memory grew meanwhile: "copied N KiB".
#include <cstdio>
#include <cstring>

#include "ctr_builder.h"
#include "internal.h"

static long status_kib(const char *field) {
  FILE *status = fopen("/proc/self/status", "r");
  if (!status) return -1;
  char line[256];
  long value = -1;
  size_t length = strlen(field);
  while (fgets(line, sizeof line, status))
    if (strncmp(line, field, length) == 0 && line[length] == ':') sscanf(line + length + 1, "%ld", &value);
  fclose(status);
  return value;
}

int main(int argc, char **argv) {
  if (argc != 3) return 2;
  InputFile in(argv[1]);
  if (!in.file) return 2;
  // Warm up the digest and the stream first: their one-time set-up is not the copy's.
  uint8_t digest[32];
  if (!ctr_hash(&in.reader, CtrSpan{0, in.reader.size < 4096 ? in.reader.size : 4096}, digest)) return 1;
  // Start the peak from the present resident size where the kernel allows it.
  FILE *reset = fopen("/proc/self/clear_refs", "w");
  if (reset) {
    fputs("5", reset);
    fclose(reset);
  }
  long before = status_kib("VmHWM");
  bool ok = ctr_copy(&in.reader, CtrSpan{0, in.reader.size}, argv[2], nullptr);
  long after = status_kib("VmHWM");
  if (!ok || before < 0 || after < 0) {
    fprintf(stderr, "copy failed: %s\n", in.error);
    return 1;
  }
  printf("copied %ld KiB\n", after - before);
  return 0;
}
