// The input's hash on a second thread: its digest, and whose failure is
// reported when the thread and the main path both fail, or only one does.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "child.h"
#include "ctr_builder.h"
#include "internal.h"

namespace {

struct Input {
  std::unique_ptr<InputFile> file;
  CtrPackage cia{};
  Input(const ScratchDir &dir, const Bytes &bytes, uint64_t claimed_size) {
    EXPECT_TRUE(write_package(dir / "input", bytes));
    file = std::make_unique<InputFile>(dir / "input");
    file->reader.size = claimed_size;
  }
  CtrReader *reader() { return &file->reader; }
};

TEST(Identity, HashesTheWholeInputWhileTheMainPathReads) {
  ScratchDir dir;
  Bytes data = pattern_bytes(3 * CTR_BLOCK + 11, 6);
  Input in(dir, data, data.size());
  CtrReader *r = in.reader();
  r->identity = ctr_identity_start(r);
  ASSERT_NE(r->identity, nullptr);
  // A read near the end waits for the hash to get there, then succeeds.
  uint8_t tail[11];
  EXPECT_TRUE(ctr_read(r, CtrSpan{0, data.size()}, 3 * CTR_BLOCK, tail, sizeof tail));
  EXPECT_EQ(Bytes(tail, tail + sizeof tail), Bytes(data.end() - 11, data.end()));
  const uint8_t *hash = ctr_input_hash(r, &in.cia);
  ASSERT_NE(hash, nullptr) << in.file->error;
  EXPECT_EQ(Bytes(hash, hash + 32), sha256_of(data.data(), data.size()));
  // Asked again, the same digest; the thread is joined once.
  EXPECT_EQ(ctr_input_hash(r, &in.cia), hash);
  ctr_identity_end(r->identity);
}

// The input measured larger than it is: the thread's read fails part way.
TEST(Identity, FailureReportedOnlyWhereTheMainPathHasNone) {
  ScratchDir dir;
  Bytes data = pattern_bytes(2 * CTR_BLOCK, 7);
  struct Case {
    bool main_fails;
    OrvCtrExtractResult result;
    const char *message;
  } cases[] = {
      {false, ORV_CTR_EXTRACT_IO, "cannot read CIA input"},
      {true, ORV_CTR_EXTRACT_FORMAT, "main path first"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    Input in(dir, data, data.size() + CTR_BLOCK);
    CtrReader *r = in.reader();
    r->identity = ctr_identity_start(r);
    ASSERT_NE(r->identity, nullptr);
    // Reads past the hash's failure do not wait for it forever.
    uint8_t byte;
    EXPECT_TRUE(ctr_read(r, CtrSpan{0, data.size()}, data.size() - 1, &byte, 1));
    if (c.main_fails) ctr_fail(r, ORV_CTR_EXTRACT_FORMAT, "main path first");
    EXPECT_EQ(ctr_input_hash(r, &in.cia), nullptr);
    EXPECT_EQ(r->result, c.result);
    EXPECT_STREQ(in.file->error, c.message);
    ctr_identity_end(r->identity);
  }
}

// Ended while still hashing (the main path failed early): the thread stops.
TEST(Identity, EndsWhileHashing) {
  ScratchDir dir;
  Bytes data = pattern_bytes(8 * CTR_BLOCK, 8);
  Input in(dir, data, data.size());
  CtrIdentity *identity = ctr_identity_start(in.reader());
  ASSERT_NE(identity, nullptr);
  ctr_identity_end(identity);
  EXPECT_EQ(in.reader()->result, ORV_CTR_EXTRACT_OK);
}

}  // namespace
