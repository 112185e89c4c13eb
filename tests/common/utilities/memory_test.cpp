#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "child.h"
#include "common.h"

TEST(Memory, ZeroSizesStillGiveDistinctBlocks) {
  void *a = orv_alloc(0);
  void *b = orv_alloc(0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  void *c = orv_realloc(a, 0);  // never releases without giving a block back
  ASSERT_NE(c, nullptr);
  free(b);
  free(c);

  char *grown = (char *)orv_realloc(nullptr, 4);
  memcpy(grown, "abc", 4);
  grown = (char *)orv_realloc(grown, 1 << 16);
  EXPECT_STREQ(grown, "abc");
  free(grown);
}

TEST(Memory, StrdupCopies) {
  const char *texts[] = {"", "x", "path/with \xc3\xa9 accents"};
  for (const char *text : texts) {
    char *copy = orv_strdup(text);
    EXPECT_NE(copy, text);
    EXPECT_STREQ(copy, text);
    free(copy);
  }
}

// Takes ownership of a library string and returns its text.
static std::string take(char *text) {
  std::string copy = text;
  free(text);
  return copy;
}

TEST(Memory, FormatMeasuresThenFills) {
  EXPECT_EQ(take(orv_format("%016llx-%s", 0x0004000000686200ULL, "ab")), "0004000000686200-ab");
  EXPECT_EQ(take(orv_format("no conversions")), "no conversions");
  EXPECT_EQ(take(orv_format("%08x %u %%", 0xau, 4128u)), "0000000a 4128 %");
  std::string long_text(100000, 'q');
  EXPECT_EQ(take(orv_format("[%s]", long_text.c_str())), "[" + long_text + "]");
}

TEST(Memory, FormatFailureGivesEmptyString) {
#ifdef _WIN32
  GTEST_SKIP() << "the Windows runtime's formatter overflows its stack on such a width; the program formats "
                  "only fixed texts";
#endif
  // A width beyond INT_MAX makes the formatter fail (EOVERFLOW): an empty string, never null.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-overflow"
#pragma GCC diagnostic ignored "-Wformat-truncation"
  char *text = orv_format("%2147483647d%2147483647d", 1, 2);
#pragma GCC diagnostic pop
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "");
  free(text);
}

TEST(Memory, ErrorWritesOneLineToStandardError) {
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  int result = orv_error("invalid copy tree: %s", "a/b");
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(err, "orvalis-3ds: invalid copy tree: a/b\n");
  EXPECT_EQ(out, "");
}

TEST(Memory, FreeStrings) {
  orv_free_strings(nullptr, 0);
  char **names = (char **)orv_alloc(2 * sizeof(char *));
  names[0] = orv_strdup("a");
  names[1] = orv_strdup("b");
  orv_free_strings(names, 2);  // the sanitizer build reports a leak or double free here
}

// Heap exhaustion ends the process: exactly one out-of-memory line at the end of
// standard error, nothing on standard output, status 1.
TEST(Memory, ExhaustionEndsTheProcess) {
  std::vector<std::string> ways = {"huge", "realloc"};
  // Exhaustion by many blocks needs an address-space limit, which sanitizer
  // builds and Windows do not have.
#if !defined(__SANITIZE_ADDRESS__) && !defined(_WIN32)
  ways.push_back("alloc");
  ways.push_back("strdup");
#endif
  ChildOptions options;
  options.env.push_back("ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=0");
  for (const std::string &way : ways) {
    ChildResult result = run_child({ORV_PROBE_oom, way}, options);
    const std::string line = "orvalis-3ds: out of memory\n";
    EXPECT_EQ(result.status, 1) << way << ": " << result.err;
    EXPECT_EQ(result.out, "") << way;
    ASSERT_GE(result.err.size(), line.size()) << way;
    EXPECT_EQ(result.err.substr(result.err.size() - line.size()), line) << way;
    EXPECT_EQ(result.err.find(line), result.err.size() - line.size()) << way << ": more than one line";
  }
}
