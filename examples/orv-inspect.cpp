// Inspects a decrypted 3DS application with the orvalis-3ds library, prints
// what it learnt (title, container, code segments), then extracts it.
//
//   orv-inspect PACKAGE DESTINATION
//
// PACKAGE is a .cia, .3ds/.cci, .cxi or .3dsx file; DESTINATION is the folder
// to create, which must not exist yet. Exit status 0 on success, else the
// loader's result code (or 64 for a wrong command line).
#include <orvalis-3ds/ctr_loader.h>
#include <orvalis-3ds/version.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

// The code segments come from the ExHeader, or from a 3DSX's own load layout.
static void print_segments(const OrvCtrFacts &facts) {
  if (!(facts.have & (ORV_FACT_EXHEADER | ORV_FACT_LAYOUT))) return;
  static const char *const names[3] = {"text", "ro", "data"};
  for (int i = 0; i < 3; i++) {
    const OrvCtrSegmentFacts &s = facts.segments[i];
    std::printf("segment    %-4s address 0x%08" PRIx32 " pages %" PRIu32 " bytes %" PRIu32 "\n", names[i],
                s.address, s.pages, s.bytes);
  }
  std::printf("stack      %" PRIu32 "\nbss        %" PRIu32 "\n", facts.stack, facts.bss);
}

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PACKAGE DESTINATION\n(orvalis-3ds library %s)\n", argv[0],
                 ORV_VERSION_STRING);
    return 64;
  }
  char error[512];

  // An inspection: every check of an extraction, nothing written. The facts
  // are filled even when a check fails, up to that check.
  OrvCtrFacts facts = {};
  OrvCtrRequest request = {};
  request.mode = ORV_CTR_MODE_INSPECT;
  request.facts = &facts;
  OrvCtrExtractResult result = orv_ctr_run(argv[1], argv[2], nullptr, &request, nullptr, error, sizeof error);
  if (facts.have & ORV_FACT_TITLE)
    std::printf("title      %016" PRIx64 " version %u\n", facts.title_id, (unsigned)facts.title_version);
  std::printf("container  %s\n", orv_ctr_container_name(facts.container));
  if (facts.have & ORV_FACT_INPUT) std::printf("size       %" PRIu64 "\n", facts.input_size);
  print_segments(facts);
  if (facts.have & ORV_FACT_DONE)
    std::printf("would make %" PRIu64 " entries, %" PRIu64 " bytes\n", facts.total_entries,
                facts.total_bytes);
  // The two heap fields of the facts are the caller's, on failure too.
  std::free(facts.contents);
  std::free(facts.output);
  if (result != ORV_CTR_EXTRACT_OK) {
    std::fprintf(stderr, "inspection failed (%d): %s\n", (int)result, error);
    return (int)result;
  }

  // The extraction itself: staged beside DESTINATION, published only once
  // every check passed and the input was hashed a second time.
  char *published = nullptr;
  result = orv_ctr_extract(argv[1], argv[2], nullptr, &published, error, sizeof error);
  if (result != ORV_CTR_EXTRACT_OK) {
    std::fprintf(stderr, "extraction failed (%d): %s\n", (int)result, error);
    return (int)result;
  }
  std::printf("extracted  %s\n", published);
  std::free(published);
  return 0;
}
