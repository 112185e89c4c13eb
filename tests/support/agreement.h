// Test helpers: an inspection must reach the verdict an extraction reaches,
// and leave no trace on disk.
#pragma once

#include <string>

#include "ctr_builder.h"

struct Verdict {
  OrvCtrExtractResult result;
  std::string message;
};

// Inspects `package` (written to a scratch folder as `name`, whose suffix
// picks the container), checks that nothing was created there, then extracts
// it; expects the same result and message (an extraction's staging folder
// named as the output folder) and gives both.
void expect_inspection_agrees(const Bytes &package, const std::string &what, Verdict *inspected = nullptr,
                              Verdict *extracted = nullptr, const std::string &name = "game.cia");

// ctr_romfs_extract of `rom` through the inspection sink, as if into `stage`.
Verdict inspect_romfs(CtrReader *r, CtrSpan rom, const std::string &stage);
