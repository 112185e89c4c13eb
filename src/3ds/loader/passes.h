// The passes over the input, above the reader floor: the streamed pass with
// its reads ahead, whole-span digests and digests on a thread of their own,
// the identity pass and the final pass.
#pragma once

#include "reader.h"

struct CtrPackage;

// A pass over `span`: each block read (of at most CTR_BLOCK bytes, `at` its
// place in the input) is given to `consume`, which records its own failure.
// Past one block the reads run ahead on a second thread.
bool ctr_stream(CtrReader *r, CtrSpan span, CtrConsume consume, void *state);
bool ctr_hash(CtrReader *r, CtrSpan span, uint8_t digest[32]);
bool ctr_hash_matches(CtrReader *r, CtrSpan span, const uint8_t expected[32]);

// The SHA-256 of a buffer taken on a thread of its own while the caller goes
// on; the buffer must not change until ctr_digest_end. Null when no thread
// could start.
struct CtrDigestJob;
CtrDigestJob *ctr_digest_start(const void *data, size_t size);
// Waits for the job (which may be null) and releases it, then gives its
// digest of `data`; without a job the digest is taken here. With `data` null
// it only waits and releases, and gives false without recording anything.
bool ctr_digest_end(CtrReader *r, CtrDigestJob *job, const void *data, size_t size, uint8_t digest[32]);

// The whole input's SHA-256 on a second thread, started once the container is
// valid. Its failure is reported by the first call that needs the digest, and
// only when the reader has no failure of its own. Null when no thread started.
CtrIdentity *ctr_identity_start(const CtrReader *r);
// Stops the hash if it still runs and releases it; the input must stay open until then.
void ctr_identity_end(CtrIdentity *identity);
// The input's SHA-256: from the reader's identity when it has one (waiting for
// it), else the container's `input_hash`. Null after a failure.
const uint8_t *ctr_input_hash(CtrReader *r, const CtrPackage *p);

// The final pass over the whole input, against the first pass's digest. A
// format may begin it early with ctr_rehash_ahead: it then runs on a second
// thread and reads the input up to `end`, which the format moves on (calling
// again) as it reads nothing below it any more; up to the end of the input
// once everything was read. Extraction only (an inspection makes no final
// pass); where no thread starts, the whole pass is made at the end.
void ctr_rehash_ahead(CtrReader *r, uint64_t end);
// Marks that the input is read no more and runs the test seam that waits for
// that moment (CtrHooks::before_verify), once.
void ctr_last_read(CtrReader *r);
bool ctr_rehash_matches(CtrReader *r, const uint8_t expected[32]);
// Waits for the passes over the input that `r` began (the identity pass and a
// final pass begun early) and releases them; the input must stay open until then.
void ctr_reader_end(CtrReader *r);
