#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "util_test.h"
#include "utilities_internal.h"

static std::u16string take(char16_t *s) {
  std::u16string text = s ? std::u16string(s) : u"(null)";
  free(s);
  return text;
}

TEST(Wide, RefusesMalformedUtf8) {
  const char *cases[] = {
      "\x80",  // lone continuation byte
      "a\xBF"
      "b",                 // continuation byte inside text
      "\xC0\xAF",          // overlong "/" (two bytes)
      "\xC1\xBF",          // overlong, C1 lead
      "\xE0\x80\xAF",      // overlong "/" (three bytes)
      "\xE0\x9F\xBF",      // overlong U+07FF
      "\xF0\x80\x80\xAF",  // overlong "/" (four bytes)
      "\xF0\x8F\xBF\xBF",  // overlong U+FFFF
      "\xED\xA0\x80",      // surrogate D800
      "\xED\xBF\xBF",      // surrogate DFFF
      "\xF4\x90\x80\x80",  // U+110000
      "\xF5\x80\x80\x80",  // lead above F4
      "\xFF",              //
      "\xC3",              // truncated at the end
      "\xE2\x82",          // truncated at the end
      "\xF0\x9F\x98",      // truncated at the end
      "\xE2\x82"
      "a",             // truncated before ASCII
      "\xC3\xC3\xA9",  // lead where a continuation belongs
  };
  for (const char *text : cases) {
    char16_t *converted = wide(text);
    EXPECT_EQ(converted, nullptr) << testing::PrintToString(text);
    free(converted);
  }
}

TEST(Wide, ConvertsValidUtf8AtTheBoundaries) {
  struct {
    const char *in;
    std::u16string out;
  } cases[] = {
      {"", u""},
      {"a/b\\c", u"a/b\\c"},
      {"\x7F", u"\u007F"},
      {"\xC2\x80", u"\u0080"},
      {"\xDF\xBF", u"\u07FF"},
      {"\xE0\xA0\x80", u"\u0800"},
      {"\xED\x9F\xBF", u"\uD7FF"},
      {"\xEE\x80\x80", u"\uE000"},
      {"\xEF\xBF\xBF", u"\uFFFF"},
      {"\xF0\x90\x80\x80", std::u16string{0xD800, 0xDC00}},
      {"\xF4\x8F\xBF\xBF", std::u16string{0xDBFF, 0xDFFF}},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       std::u16string{u"caf\u00E9 \u20AC "} + char16_t(0xD83D) + char16_t(0xDE00)},
  };
  for (const auto &c : cases) EXPECT_EQ(take(wide(c.in)), c.out) << testing::PrintToString(c.in);
}

TEST(Utf8, EncodesAndSubstitutesUnpairedSurrogates) {
  struct {
    std::u16string in;
    std::string out;
  } cases[] = {
      {u"", ""},
      {u"caf\u00E9 \u20AC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {std::u16string{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {std::u16string{0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF"},
      {std::u16string{0xD800}, "\xEF\xBF\xBD"},  // high at the end
      {std::u16string{0xDC00, 'a'},
       "\xEF\xBF\xBD"
       "a"},  // low alone
      {std::u16string{'a', 0xD83D, 'b'},
       "a\xEF\xBF\xBD"
       "b"},  // high before a non-surrogate
      {std::u16string{0xD83D, 0xD83D, 0xDE00}, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},  // high before a pair
      {std::u16string{0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD"},              // reversed pair
  };
  for (const auto &c : cases) {
    Text text(utf8(c.in.c_str()));
    EXPECT_EQ(str(text), c.out) << testing::PrintToString(c.out);
  }
}
