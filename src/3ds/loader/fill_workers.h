// Workers that fill the files of copies while the reader's `outputs` is set:
// every unchecked copy (ctr_copy without a hash) and every checked one of at
// most CTR_BLOCK bytes, whose digest the worker takes and compares; the copy
// creates the file and hands it over. They stand on the reader floor alone: the output side calls them, and
// they call nothing above the floor.
#pragma once

#include "reader.h"

// Null where no worker starts (the caller starts none for a run that writes
// nothing); copies are then made whole on the caller's thread.
CtrOutputs *ctr_outputs_begin(CtrReader *r);
// Hands an open new file over to be filled from `span` of what `from` reads
// now (its input, which may be the stage's own copy but not bytes held in
// memory, and which must stay open until the fills are drained) and closed, its bytes
// checked against `expected` when given; false, with the file closed, once a
// fill has failed.
bool ctr_outputs_fill(CtrOutputs *o, OrvFile file, CtrSpan span, const CtrReader *from,
                      const uint8_t *expected);
// Waits for every fill handed over so far and keeps the workers for more, so
// that an input they read from can be closed; a failed fill becomes the
// reader's failure as at the end. True when the reader has no failure.
bool ctr_outputs_drain(CtrReader *r, CtrOutputs *o);
// Waits for every fill and releases the workers (`o` may be null); a failed
// fill then becomes the reader's failure, since it came before anything the
// caller met after handing it over. True when the reader has no failure.
bool ctr_outputs_end(CtrReader *r, CtrOutputs *o);
