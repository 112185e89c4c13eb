// The loader's floor: first failure, bounded reads, SHA-256, the output
// budget, exclusive creation and the safe-name rule.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "child.h"
#include "common.h"
#include "ctr_builder.h"
#include "internal.h"
#include "tree.h"

namespace {

// The exact wording the tests expect, compared character for character, so a change of the
// loader's message must be made here too.
const char TRUNCATED[] = "truncated or out-of-range archive section";
// The refusal for inputs of up to 480 MiB. Larger inputs get another text, which
// BoundFollowsLargeInputs holds itself.
const char OVER_BUDGET[] = "extraction exceeds 1 GiB / 100000-entry limit";

// A reader over a file holding `bytes`.
std::unique_ptr<InputFile> input_of(const ScratchDir &dir, const Bytes &bytes, const char *name = "input") {
  // These are EXPECT checks because gtest's ASSERT macros return without a value and cannot be
  // used in a function that returns one. After a failure the caller still gets an InputFile, whose
  // file may be null.
  EXPECT_TRUE(write_package(dir / name, bytes));
  auto input = std::make_unique<InputFile>(dir / name);
  EXPECT_NE(input->file, nullptr);
  return input;
}

// A reader with no input, for the output operations.
struct Output {
  // Value-initialised, so the entry and byte counters start at zero and tests can compare them
  // with exact totals. The input size is zero as well, which gives the lowest output bound.
  CtrReader r{};
  char error[512] = {};
  Output() {
    // The reader points into this same object. A copied Output would keep writing its messages
    // into the original's buffer, so the tests use each one in place.
    r.error = error;
    r.error_size = sizeof error;
  }
};

bool exists(const std::string &path) { return entry_exists(path); }

// A reader keeps its first failure: later calls change neither the code nor the text. This is why
// most tests below take a fresh reader for each expected failure.
TEST(ReaderFail, FirstFailureWinsCodeAndText) {
  Output o;
  EXPECT_FALSE(ctr_fail(&o.r, ORV_CTR_EXTRACT_FORMAT, "first %d", 1));
  EXPECT_FALSE(ctr_fail(&o.r, ORV_CTR_EXTRACT_IO, "second %d", 2));
  EXPECT_EQ(o.r.result, ORV_CTR_EXTRACT_FORMAT);
  EXPECT_STREQ(o.error, "first 1");

  // With no error buffer the code must still be recorded, and the missing buffer must not be
  // written to.
  CtrReader silent{};
  EXPECT_FALSE(ctr_fail(&silent, ORV_CTR_EXTRACT_LIMIT, "no buffer"));
  EXPECT_EQ(silent.result, ORV_CTR_EXTRACT_LIMIT);

  char small[8];
  memset(small, 'x', sizeof small);
  CtrReader cut{};
  cut.error = small;
  // The stated size is smaller than the real array, so an overrun shows. Six bytes hold "canno"
  // and the terminator at index 5, and index 6 must keep its 'x'.
  cut.error_size = 6;
  ctr_fail(&cut, ORV_CTR_EXTRACT_IO, "cannot create new output file: %s", "/x");
  EXPECT_STREQ(small, "canno");
  EXPECT_EQ(small[6], 'x') << "nothing written past the buffer's size";
}

// The range check has to hold without computing a sum that wraps. For total 100, offset UINT64_MAX
// and size 2, the plain sum wraps to 1 and would seem to fit. An offset equal to the total is
// allowed for zero bytes, but one past it is not.
TEST(ReaderFits, NeverOverflows) {
  struct {
    uint64_t total, at, size;
    bool fits;
  } cases[] = {
      {100, 0, 100, true},
      {100, 100, 0, true},
      {100, 101, 0, false},
      {100, 50, 51, false},
      {0, 0, 0, true},
      {UINT64_MAX, UINT64_MAX, 0, true},
      {UINT64_MAX, 1, UINT64_MAX, false},
      {100, UINT64_MAX, 2, false},
      {100, 2, UINT64_MAX, false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(ctr_fits(c.total, c.at, c.size), c.fits) << c.total << " " << c.at << " " << c.size;
}

// Two bounds apply to a read: the span must lie within the file, and the range within the span.
// Span {90, 20} ends at 110 in a 100-byte file, so even a read of nothing is refused. In span {10,
// 20}, 6 bytes at 15 end at 21 and are refused, although the file does have those bytes.
TEST(ReaderRead, BoundsEvenForZeroBytes) {
  ScratchDir dir;
  auto in = input_of(dir, pattern_bytes(100));
  struct {
    CtrSpan span;
    uint64_t at;
    size_t size;
    bool ok;
  } cases[] = {
      {{0, 100}, 0, 100, true}, {{0, 100}, 100, 0, true},       {{10, 20}, 20, 0, true},
      {{100, 0}, 0, 0, true},   {{0, 101}, 0, 0, false},        {{90, 20}, 0, 0, false},
      {{101, 0}, 0, 0, false},  {{10, 20}, 20, 1, false},       {{10, 20}, 21, 0, false},
      {{10, 20}, 15, 6, false}, {{UINT64_MAX, 2}, 0, 0, false}, {{0, 100}, UINT64_MAX, 2, false},
  };
  uint8_t buffer[100];
  for (const auto &c : cases) {
    InputFile &f = *in;
    // All rows share one reader, and a failure sticks, so both the code and the text are cleared
    // before each row. Otherwise a row could pass on the failure left by an earlier one.
    f.reader.result = ORV_CTR_EXTRACT_OK;
    f.error[0] = '\0';
    EXPECT_EQ(ctr_read(&f.reader, c.span, c.at, buffer, c.size), c.ok) << c.span.offset << "+" << c.at;
    if (!c.ok) {
      EXPECT_EQ(f.reader.result, ORV_CTR_EXTRACT_FORMAT);
      EXPECT_STREQ(f.error, TRUNCATED);
    }
  }
}

TEST(ReaderRead, EverySpanReadsItsOwnBytes) {
  ScratchDir dir;
  Bytes data = pattern_bytes(5000, 3);
  auto in = input_of(dir, data);
  uint8_t a[16], b[16];
  // Interleaved reads: each seeks, whatever the stream position was.
  ASSERT_TRUE(ctr_read(&in->reader, CtrSpan{4000, 1000}, 100, a, 16));
  // This read goes backwards: the one before ended at file offset 4116, and this one starts at 10.
  ASSERT_TRUE(ctr_read(&in->reader, CtrSpan{10, 100}, 0, b, 16));
  EXPECT_EQ(memcmp(a, &data[4100], 16), 0);
  EXPECT_EQ(memcmp(b, &data[10], 16), 0);
  // Repeats the first read after the stream has moved elsewhere. Offset 100 in a span starting at
  // 4000 is file byte 4100 again.
  ASSERT_TRUE(ctr_read(&in->reader, CtrSpan{4000, 1000}, 100, b, 16));
  EXPECT_EQ(memcmp(b, &data[4100], 16), 0);
}

TEST(ReaderRead, HostLimitShortReadAndFailedSeek) {
  ScratchDir dir;
  auto in = input_of(dir, pattern_bytes(100));
  uint8_t buffer[16];
  // A size no real file has, so that the position test is reached.
  in->reader.size = UINT64_MAX;
  // The span passes the range check, since its end is far below UINT64_MAX. The position is
  // INT64_MAX + 1, which a signed 64-bit file offset cannot hold, so the failure is a limit and
  // not a format error.
  EXPECT_FALSE(ctr_read(&in->reader, CtrSpan{(uint64_t)INT64_MAX, 2}, 1, buffer, 1));
  EXPECT_EQ(in->reader.result, ORV_CTR_EXTRACT_LIMIT);
  EXPECT_STREQ(in->error, "file offset exceeds host limit");

  // The file is shorter than measured (it shrank after opening).
  auto shrunk = input_of(dir, pattern_bytes(100), "shrunk");
  // Bytes 95 to 104 are in range for the claimed 200, but the file has only 5 bytes left from
  // there. The short read is an I/O failure, not a truncated archive.
  shrunk->reader.size = 200;
  EXPECT_FALSE(ctr_read(&shrunk->reader, CtrSpan{0, 200}, 95, buffer, 10));
  EXPECT_EQ(shrunk->reader.result, ORV_CTR_EXTRACT_IO);
  EXPECT_STREQ(shrunk->error, "cannot read CIA input");

#ifndef _WIN32
  // A pipe cannot seek.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FILE *pipe_in = fdopen(fds[0], "rb");
  ASSERT_NE(pipe_in, nullptr);
  ASSERT_EQ(write(fds[1], "0123456789", 10), 10);
  Output o;
  o.r.input = pipe_in;
  o.r.size = 10;
  // Zero bytes are requested, so no data can be missing: the failure has to come from the seek,
  // which is made even for an empty read.
  EXPECT_FALSE(ctr_read(&o.r, CtrSpan{0, 10}, 0, buffer, 0));
  EXPECT_EQ(o.r.result, ORV_CTR_EXTRACT_IO);
  EXPECT_STREQ(o.error, "cannot read CIA input");
  // The stream owns the read end after fdopen, so fclose closes it. The write end is still a bare
  // descriptor and is closed separately.
  fclose(pipe_in);
  close(fds[1]);
#endif
}

TEST(ReaderHash, DigestsOfMemoryAndSpans) {
  Output o;
  uint8_t d[32];
  // The digests of "abc" and of empty input are the well-known SHA-256 test values. The second
  // call also shows that a null pointer is accepted with length zero.
  ASSERT_TRUE(ctr_sha256(&o.r, "abc", 3, d));
  EXPECT_EQ(hex(Bytes(d, d + 32)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ASSERT_TRUE(ctr_sha256(&o.r, nullptr, 0, d));
  EXPECT_EQ(hex(Bytes(d, d + 32)), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  ScratchDir dir;
  Bytes data = pattern_bytes(100000, 5);
  auto in = input_of(dir, data);
  // Spans below, at and across the 32768-byte chunk boundaries, and empty.
  CtrSpan spans[] = {{0, 100000}, {1, 32768}, {5, 65539}, {7, 1}, {100000, 0}, {3, 32767}};
  for (CtrSpan span : spans) {
    ASSERT_TRUE(ctr_hash(&in->reader, span, d)) << in->error;
    // The expected digest is taken from the bytes in memory at the span's offset, so a read from
    // the wrong place shows up as well as a wrong hash.
    EXPECT_EQ(Bytes(d, d + 32), sha256_of(data.data() + span.offset, span.size))
        << span.offset << "+" << span.size;
    ASSERT_TRUE(ctr_hash_matches(&in->reader, span, d));
  }
  // The array still holds the digest of the last span in the list, {3, 32767}. Flipping one bit in
  // its last byte shows that the comparison reaches the end of the digest.
  d[31] ^= 1;
  EXPECT_FALSE(ctr_hash_matches(&in->reader, CtrSpan{3, 32767}, d));
  EXPECT_EQ(in->reader.result, ORV_CTR_EXTRACT_FORMAT);
  EXPECT_STREQ(in->error, "archive SHA-256 mismatch");

  // A fresh reader is needed, as the first one now holds the mismatch. The span ends at 100001,
  // one byte past the file, and the caller's digest must stay as it was.
  auto other = input_of(dir, data, "other");
  uint8_t untouched[32] = {};
  EXPECT_FALSE(ctr_hash(&other->reader, CtrSpan{99999, 2}, untouched));
  EXPECT_STREQ(other->error, TRUNCATED);
  EXPECT_EQ(Bytes(untouched, untouched + 32), Bytes(32, 0));
}

// Spans of several blocks are read one block ahead of the hash.
TEST(ReaderHash, BlockSpans) {
  ScratchDir dir;
  // The extra 9 bytes leave room for the longest span below: it starts at 1 and runs for three
  // blocks and 8 bytes, so it ends exactly at the end of the file.
  Bytes data = pattern_bytes(3 * CTR_BLOCK + 9, 5);
  auto in = input_of(dir, data);
  // One byte over a block, an exact multiple, and a short tail after three full blocks. Each span
  // starts at offset 1, so its blocks do not line up with blocks of the file.
  for (uint64_t size : {CTR_BLOCK + 1, 2 * CTR_BLOCK, 3 * CTR_BLOCK + 8}) {
    uint8_t digest[32];
    ASSERT_TRUE(ctr_hash(&in->reader, CtrSpan{1, size}, digest)) << in->error;
    EXPECT_EQ(Bytes(digest, digest + 32), sha256_of(data.data() + 1, size)) << size;
  }
  // The input is shorter than measured: the read of the last block fails.
  auto shrunk = input_of(dir, data, "shrunk");
  shrunk->reader.size = 4 * CTR_BLOCK;
  uint8_t untouched[32] = {};
  EXPECT_FALSE(ctr_hash(&shrunk->reader, CtrSpan{0, 4 * CTR_BLOCK}, untouched));
  EXPECT_EQ(shrunk->reader.result, ORV_CTR_EXTRACT_IO);
  EXPECT_STREQ(shrunk->error, "cannot read CIA input");
  // The first three blocks were readable, yet nothing of a partial digest may reach the caller.
  EXPECT_EQ(Bytes(untouched, untouched + 32), Bytes(32, 0));
}

TEST(ReaderBudget, BytesInclusiveAndChargedBeforeCreation) {
  ScratchDir dir;
  Bytes ten(10, 'a'), eleven(11, 'b');
  Output fits;
  // Ten bytes of budget are left, so a ten-byte write lands exactly on the limit and must pass.
  // The eleven-byte write below would exceed it by one.
  fits.r.output_bytes = CTR_OUTPUT_BYTES - 10;
  EXPECT_TRUE(ctr_write(&fits.r, (dir / "ten").c_str(), ten.data(), ten.size()));
  EXPECT_EQ(fits.r.output_bytes, CTR_OUTPUT_BYTES);
  EXPECT_EQ(fits.r.entries, 1u);

  Output over;
  over.r.output_bytes = CTR_OUTPUT_BYTES - 10;
  EXPECT_FALSE(ctr_write(&over.r, (dir / "eleven").c_str(), eleven.data(), eleven.size()));
  EXPECT_EQ(over.r.result, ORV_CTR_EXTRACT_LIMIT);
  EXPECT_STREQ(over.error, OVER_BUDGET);
  // The budget is charged before the file is opened, so a refused write leaves no empty file
  // behind.
  EXPECT_FALSE(exists(dir / "eleven"));

  // The same limit for a copy, checked against the span's size before the file exists.
  auto in = input_of(dir, eleven);
  in->reader.output_bytes = CTR_OUTPUT_BYTES - 10;
  EXPECT_FALSE(ctr_copy(&in->reader, CtrSpan{0, 11}, (dir / "copy").c_str(), nullptr));
  EXPECT_STREQ(in->error, OVER_BUDGET);
  EXPECT_FALSE(exists(dir / "copy"));
}

TEST(ReaderBudget, EntriesInclusiveAndNeverGivenBack) {
  ScratchDir dir;
  Output o;
  // One entry is left, and the directory takes it. The following one-byte write is far below the
  // byte limit, so only the entry count can refuse it.
  o.r.entries = CTR_OUTPUT_ENTRIES - 1;
  EXPECT_TRUE(ctr_directory(&o.r, (dir / "last").c_str()));
  EXPECT_FALSE(ctr_write(&o.r, (dir / "one-more").c_str(), "x", 1));
  EXPECT_STREQ(o.error, OVER_BUDGET);
  EXPECT_FALSE(exists(dir / "one-more"));

  // Failed creations still use up their charge.
  ASSERT_TRUE(write_bytes(dir / "taken", "old"));
  Output failed;
  EXPECT_FALSE(ctr_write(&failed.r, (dir / "taken").c_str(), "new!", 4));
  // The existing file stops the creation, but the charge came first: one entry and all 4 bytes
  // remain counted.
  EXPECT_EQ(failed.r.entries, 1u);
  EXPECT_EQ(failed.r.output_bytes, 4u);
  Output again;
  // Relies on the folder "last" made at the start of this test, so that this creation fails
  // because the path exists.
  EXPECT_FALSE(ctr_directory(&again.r, (dir / "last").c_str()));
  EXPECT_EQ(again.r.entries, 1u);
}

// Above 480 MiB of input the byte bound is 2 x input + 64 MiB, and its refusal says so;
// below, nothing changes. The entry limit shares each bound's message.
TEST(ReaderBudget, BoundFollowsLargeInputs) {
  const char LARGE[] = "extraction exceeds output limit of 2 x input + 64 MiB / 100000 entries";
  const uint64_t MiB = 1 << 20;
  // Each limit follows from its input size. At 480 MiB, 2 x 480 + 64 is 1024 MiB, which equals the
  // fixed bound, so the text changes only above it. One more input byte adds two output bytes, and
  // 900 MiB gives 1864 MiB. For the largest input the bound stops at UINT64_MAX.
  struct Case {
    uint64_t input, limit;
    const char *refusal;
  } cases[] = {
      {0, CTR_OUTPUT_BYTES, OVER_BUDGET},
      {480 * MiB, CTR_OUTPUT_BYTES, OVER_BUDGET},
      {480 * MiB + 1, CTR_OUTPUT_BYTES + 2, LARGE},
      {900 * MiB, 1864 * MiB, LARGE},
      {UINT64_MAX, UINT64_MAX, LARGE},  // no wrap-around
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input);
    // A new folder for each row: "ten" is created every time, and creation refuses a path that
    // already exists.
    ScratchDir dir;
    Output fits, over, many;
    for (Output *o : {&fits, &over, &many}) o->r.size = c.input;
    // Both start ten bytes below the limit, so ten more fit and eleven do not. In the last row the
    // eleventh byte would wrap the counter past UINT64_MAX, and it must still be refused.
    fits.r.output_bytes = over.r.output_bytes = c.limit - 10;
    EXPECT_TRUE(ctr_write(&fits.r, (dir / "ten").c_str(), "0123456789", 10));
    EXPECT_FALSE(ctr_write(&over.r, (dir / "eleven").c_str(), "0123456789a", 11));
    EXPECT_STREQ(over.error, c.refusal);
    EXPECT_FALSE(exists(dir / "eleven"));
    // No output bytes are used here, so the entry count alone causes the refusal, yet the message
    // is still the one that belongs to the input's size.
    many.r.entries = CTR_OUTPUT_ENTRIES;
    EXPECT_FALSE(ctr_directory(&many.r, (dir / "folder").c_str()));
    EXPECT_STREQ(many.error, c.refusal);
    EXPECT_FALSE(exists(dir / "folder"));
  }
}

TEST(ReaderWrite, ExclusiveCreation) {
  ScratchDir dir;
  Output o;
  // Null data with size zero is a valid write: it creates an empty file and uses one entry.
  ASSERT_TRUE(ctr_write(&o.r, (dir / "empty").c_str(), nullptr, 0));
  EXPECT_TRUE(exists(dir / "empty"));
  EXPECT_EQ(read_bytes(dir / "empty"), "");
  EXPECT_EQ(o.r.entries, 1u);
  ASSERT_TRUE(ctr_write(&o.r, (dir / "data").c_str(), "payload", 7));
  EXPECT_EQ(read_bytes(dir / "data"), "payload");

  ASSERT_TRUE(write_bytes(dir / "existing", "keep me"));
  Output taken;
  EXPECT_FALSE(ctr_write(&taken.r, (dir / "existing").c_str(), "x", 1));
  EXPECT_EQ(taken.r.result, ORV_CTR_EXTRACT_IO);
  EXPECT_EQ(std::string(taken.error), "cannot create new output file: " + dir / "existing");
  // The old content must survive, which rules out opening the file for truncation before noticing
  // that it exists.
  EXPECT_EQ(read_bytes(dir / "existing"), "keep me");

  // A link, even a dangling one, is never followed.
  if (!make_link(dir / "target", dir / "link")) return;  // no links on this host
  Output link;
  // The link's target was never created. If the write or the copy below followed the link,
  // "target" would appear, which the last check rules out.
  EXPECT_FALSE(ctr_write(&link.r, (dir / "link").c_str(), "x", 1));
  EXPECT_EQ(link.r.result, ORV_CTR_EXTRACT_IO);
  auto in = input_of(dir, pattern_bytes(10));
  EXPECT_FALSE(ctr_copy(&in->reader, CtrSpan{0, 10}, (dir / "link").c_str(), nullptr));
  EXPECT_EQ(std::string(in->error), "cannot create new output file: " + dir / "link");
  EXPECT_FALSE(exists(dir / "target"));
}

TEST(ReaderCopy, CopiesAndChecksTheDigest) {
  ScratchDir dir;
  Bytes data = pattern_bytes(70000, 2);
  auto in = input_of(dir, data);
  // 65600 bytes are two 32768-byte chunks and 64 more, taken from offset 17, so the copy covers
  // full chunks, a partial one and an unaligned start.
  Bytes part(data.begin() + 17, data.begin() + 17 + 65600);
  Bytes good = sha256_of(part.data(), part.size());
  ASSERT_TRUE(ctr_copy(&in->reader, CtrSpan{17, part.size()}, (dir / "good").c_str(), good.data()));
  EXPECT_EQ(read_bytes(dir / "good"), std::string(part.begin(), part.end()));
  ASSERT_TRUE(ctr_copy(&in->reader, CtrSpan{17, part.size()}, (dir / "unchecked").c_str(), nullptr));
  ASSERT_TRUE(ctr_copy(&in->reader, CtrSpan{70000, 0}, (dir / "empty").c_str(), nullptr));
  EXPECT_TRUE(exists(dir / "empty"));
  // The empty copy counts as an entry but adds no bytes: three entries, and 2 x 65600 = 131200
  // bytes.
  EXPECT_EQ(in->reader.entries, 3u);
  EXPECT_EQ(in->reader.output_bytes, 2 * part.size());

  // A wrong digest leaves the complete file behind.
  Bytes bad = good;
  bad[0] ^= 0x80;
  EXPECT_FALSE(ctr_copy(&in->reader, CtrSpan{17, part.size()}, (dir / "bad").c_str(), bad.data()));
  EXPECT_EQ(in->reader.result, ORV_CTR_EXTRACT_FORMAT);
  EXPECT_STREQ(in->error, "content SHA-256 mismatch");
  EXPECT_EQ(read_bytes(dir / "bad"), std::string(part.begin(), part.end()));

  // A read failure is the failure that stands.
  auto shrunk = input_of(dir, data, "shrunk");
  // The file holds 70000 of the claimed 100000 bytes, so the span passes the range check and the
  // copy fails only while reading.
  shrunk->reader.size = 100000;
  EXPECT_FALSE(ctr_copy(&shrunk->reader, CtrSpan{0, 100000}, (dir / "partial").c_str(), nullptr));
  EXPECT_EQ(shrunk->reader.result, ORV_CTR_EXTRACT_IO);
  EXPECT_STREQ(shrunk->error, "cannot read CIA input");
  auto outside = input_of(dir, data, "outside");
  // One byte past the end, with the true size in place: this is refused as a range error instead
  // of a read error.
  EXPECT_FALSE(ctr_copy(&outside->reader, CtrSpan{69999, 2}, (dir / "outside-copy").c_str(), nullptr));
  EXPECT_STREQ(outside->error, TRUNCATED);
}

// Copies of more than one block write each block while the next is read;
// sizes around the block edges, checked and unchecked.
TEST(ReaderCopy, BlockCopiesAreExact) {
  ScratchDir dir;
  const size_t sizes[] = {CTR_BLOCK, CTR_BLOCK + 1, 2 * CTR_BLOCK, 3 * CTR_BLOCK - 5};
  // The longest copy starts at 7 and ends at three blocks plus 2, within the data. The file is
  // also short enough for the four-block read at the end to fail.
  Bytes data = pattern_bytes(3 * CTR_BLOCK + 100, 4);
  auto in = input_of(dir, data);
  int n = 0;
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    Bytes part(data.begin() + 7, data.begin() + 7 + size);
    std::string expected(part.begin(), part.end());
    Bytes good = sha256_of(part.data(), part.size());
    std::string checked = dir / ("checked" + std::to_string(n)), plain = dir / ("plain" + std::to_string(n));
    n++;
    ASSERT_TRUE(ctr_copy(&in->reader, CtrSpan{7, size}, checked.c_str(), good.data())) << in->error;
    ASSERT_TRUE(ctr_copy(&in->reader, CtrSpan{7, size}, plain.c_str(), nullptr)) << in->error;
    // Compared inside EXPECT_TRUE, so a mismatch reports the expression and does not print whole
    // blocks of file data.
    EXPECT_TRUE(read_bytes(checked) == expected);
    EXPECT_TRUE(read_bytes(plain) == expected);

    // A difference in the last byte is found, and the whole file is still written.
    Bytes bad = sha256_of(part.data(), part.size() - 1);
    // The failure stays with its reader, so each size uses a separate one and the shared reader
    // can go on to the next size.
    auto other = input_of(dir, data, ("other" + std::to_string(n)).c_str());
    EXPECT_FALSE(ctr_copy(&other->reader, CtrSpan{7, size}, (checked + "-bad").c_str(), bad.data()));
    EXPECT_STREQ(other->error, "content SHA-256 mismatch");
    EXPECT_TRUE(read_bytes(checked + "-bad") == expected);
  }

  // A read failing in a later block stops the copy with the read's failure.
  auto shrunk = input_of(dir, data, "shrunk");
  shrunk->reader.size = 4 * CTR_BLOCK;
  Bytes any(32, 0);
  // A digest is passed so that the checked path runs. The fourth block cannot be read in full, and
  // the read failure must be reported, not a digest mismatch.
  EXPECT_FALSE(ctr_copy(&shrunk->reader, CtrSpan{0, 4 * CTR_BLOCK}, (dir / "partial").c_str(), any.data()));
  EXPECT_EQ(shrunk->reader.result, ORV_CTR_EXTRACT_IO);
  EXPECT_STREQ(shrunk->error, "cannot read CIA input");
}

TEST(ReaderDirectory, CreatesParentsRefusesWhatExists) {
  ScratchDir dir;
  Output o;
  ASSERT_TRUE(ctr_directory(&o.r, (dir / "a/b/c").c_str()));
  EXPECT_TRUE(is_folder(dir / "a/b/c"));
  // Three folders were created but only one entry is charged: the count follows calls, not the
  // parents made on the way.
  EXPECT_EQ(o.r.entries, 1u);

  ASSERT_TRUE(write_bytes(dir / "file", "x"));
  // An existing folder, an existing file, and a path whose parent is a file. All three give the
  // same message, and each attempt still costs one entry.
  const std::string refused[] = {dir / "a/b/c", dir / "file", dir / "file/below"};
  for (const std::string &path : refused) {
    Output bad;
    EXPECT_FALSE(ctr_directory(&bad.r, path.c_str())) << path;
    EXPECT_EQ(bad.r.result, ORV_CTR_EXTRACT_FORMAT);
    EXPECT_EQ(std::string(bad.error), "duplicate or invalid directory: " + path);
    EXPECT_EQ(bad.r.entries, 1u);
  }
}

TEST(ReaderName, SafeOutputComponents) {
  // The length limit is 255 bytes inclusive, so these two names sit on either side of it.
  std::string long_name(255, 'n'), too_long(256, 'n');
  // Near misses of the refused names. Windows reserves COM1 to COM9, so COM0 and COM10 pass, and
  // one extra character, as in CONOUT$X, makes a name ordinary. In ".con" the part before the
  // first dot is empty. UTF-8 bytes outside the reserved names are allowed.
  const char *accepted[] = {".code",           "COM0",        "COM10",        "CONSOLE",  "banner", "a.b.c",
                            "caf\xC3\xA9",     "LPT\xC2\xB4", "COM\xC2\xB9x", "CONOUT$X", ".con",   "x y",
                            long_name.c_str(), "CLOCK$$",     "NULL",         "AUX1"};
  // Device names are matched without regard to case and only up to the first dot, so "nul.tar.gz"
  // is refused like "nul". The bytes C2 B9, C2 B2 and C2 B3 are the superscript digits 1, 2 and 3
  // in UTF-8, which Windows also treats as port numbers. Trailing dots and spaces, control bytes,
  // path separators and wildcards are refused too.
  const char *refused[] = {"",
                           ".",
                           "..",
                           "name.",
                           "name ",
                           "con",
                           "Con.txt",
                           "LPT9.bin",
                           "nul.tar.gz",
                           "a:b",
                           "tab\there",
                           "\x7F",
                           "a/b",
                           "a\\b",
                           "a<b",
                           "a>b",
                           "a\"b",
                           "a|b",
                           "a?b",
                           "a*b",
                           "CONIN$",
                           "conout$.log",
                           "Clock$",
                           "PRN",
                           "aux",
                           "COM1",
                           "lpt5",
                           "COM\xC2\xB9",
                           "lpt\xC2\xB2.txt",
                           "COM\xC2\xB3",
                           "\x01",
                           too_long.c_str()};
  for (const char *name : accepted) EXPECT_TRUE(ctr_name(name)) << name;
  for (const char *name : refused) EXPECT_FALSE(ctr_name(name)) << name;
}

TEST(ReaderByteOrder, UnalignedBothOrders) {
  // Reading from index 1 makes the address odd relative to the array, and 0xEE would show up if a
  // read began too early. Every byte has its top bit set, so a sign extension while combining them
  // would also change the result.
  const uint8_t bytes[] = {0xEE, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88};
  EXPECT_EQ(ctr_le16(bytes + 1), 0x8281u);
  EXPECT_EQ(ctr_le32(bytes + 1), 0x84838281u);
  EXPECT_EQ(ctr_le64(bytes + 1), 0x8887868584838281u);
  EXPECT_EQ(ctr_be16(bytes + 1), 0x8182u);
  EXPECT_EQ(ctr_be32(bytes + 1), 0x81828384u);
  EXPECT_EQ(ctr_be64(bytes + 1), 0x8182838485868788u);
}

#ifndef _WIN32
// Resource limits and /proc are this host's: no such probes elsewhere.

// Writes past a file-size limit fail; the limit is set in a child process.
TEST(ReaderWrite, ShortWritesFail) {
  ScratchDir dir;
  // A file-size limit applies to a whole process, so the child takes it and the test process can
  // go on writing.
  ChildResult child = run_child({ORV_PROBE_loader_file_limit, dir.path});
  ASSERT_EQ(child.status, 0) << child.err;
  EXPECT_EQ(child.out, "write 1 cannot write output file: " + dir / "written" +
                           "\ncopy 1 cannot copy archive section\n");
}

// A write failing inside a copy of several blocks, which writes on a second thread.
TEST(ReaderWrite, ShortWriteInsideABlockCopyFails) {
  ScratchDir dir;
  ChildResult child = run_child({ORV_PROBE_loader_file_limit, dir.path, "blocks"});
  ASSERT_EQ(child.status, 0) << child.err;
  EXPECT_EQ(child.out, "copy 1 cannot copy archive section\n");
}

// RomFS files are filled on worker threads while the walk goes on; a tree
// that fails in two places reports, every time, the failure a single thread
// meets first, whichever thread met it first.
TEST(ReaderWrite, FirstOfTwoFailuresWinsWhileFilesFillInParallel) {
  ScratchDir dir;
  ChildResult child = run_child({ORV_PROBE_loader_file_limit, dir.path, "romfs"});
  ASSERT_EQ(child.status, 0) << child.err;
  // The whole output is compared, so the order of the lines matters and an extra or missing
  // failure also fails the test.
  EXPECT_EQ(child.out,
            "cannot copy archive section\n"
            "cannot copy archive section\n"
            "invalid RomFS file parent/name\n");
}

// ctr_copy streams: copying 256 MiB raises the child's peak memory by a few MiB at most.
TEST(ReaderCopy, MemoryDoesNotGrowWithTheSpan) {
  ScratchDir dir;
  const uint64_t size = 256ull << 20;
  ASSERT_TRUE(write_bytes(dir / "sparse", ""));
  // Extending the empty file sets its size without writing data, so 256 MiB of zeros can be read
  // without first being produced.
  ASSERT_EQ(truncate((dir / "sparse").c_str(), (off_t)size), 0);
  // Peak memory belongs to a process and does not fall again, so a separate child keeps the other
  // tests out of the measurement.
  ChildResult child = run_child({ORV_PROBE_loader_copy_memory, dir / "sparse", dir / "copy"});
  ASSERT_EQ(child.status, 0) << child.err;
  long growth = -1;
  ASSERT_EQ(sscanf(child.out.c_str(), "copied %ld KiB", &growth), 1) << child.out;
  // The bound is 4096 KiB, or 4 MiB, against a span of 256 MiB: holding even a small share of the
  // span in memory would exceed it.
  EXPECT_LT(growth, 4096) << child.out;
  // Confirms that the low figure comes from a complete copy and not from one that stopped early.
  EXPECT_EQ(orv_file_size((dir / "copy").c_str()), size);
}
#endif

}  // namespace
