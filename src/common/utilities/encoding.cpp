// UTF-8 <-> UTF-16 conversion of our own, the same on every platform: paths
// cross into the operating system only after a strict check.
#include <cstdint>
#include <cstdlib>

#include "common.h"
#include "utilities_internal.h"

// Decodes one code point at s; returns its length in bytes, or 0 when the
// bytes there are not a well-formed, shortest, non-surrogate UTF-8 sequence.
static size_t decode(const unsigned char *s, uint32_t *code) {
  unsigned char lead = s[0];
  if (lead < 0x80) {
    *code = lead;
    return 1;
  }
  size_t length;
  uint32_t value;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates D800 to DFFF
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above 10FFFF
  } else {
    return 0;  // continuation byte, C0/C1 overlong lead, or F5 and above
  }
  for (size_t i = 1; i < length; i++) {
    unsigned char byte = s[i];  // a terminator here fails the range test
    if (i == 1 ? (byte < low || byte > high) : (byte & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte & 0x3F);
  }
  *code = value;
  return length;
}

char16_t *wide(const char *s) {
  const unsigned char *bytes = (const unsigned char *)s;
  size_t units = 1;
  for (size_t at = 0; bytes[at];) {
    uint32_t code;
    size_t length = decode(bytes + at, &code);
    if (!length) return nullptr;
    units += code >= 0x10000 ? 2 : 1;
    at += length;
  }
  char16_t *out = (char16_t *)orv_alloc(units * sizeof(char16_t));
  size_t n = 0;
  for (size_t at = 0; bytes[at];) {
    uint32_t code;
    at += decode(bytes + at, &code);
    if (code >= 0x10000) {
      code -= 0x10000;
      out[n++] = (char16_t)(0xD800 + (code >> 10));
      out[n++] = (char16_t)(0xDC00 + (code & 0x3FF));
    } else {
      out[n++] = (char16_t)code;
    }
  }
  out[n] = 0;
  return out;
}

// Reads one code point of UTF-16; an unpaired surrogate reads as U+FFFD.
static uint32_t next_unit(const char16_t *s, size_t *at) {
  uint32_t unit = s[(*at)++];
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    uint32_t low = s[*at];
    if (low >= 0xDC00 && low <= 0xDFFF) {
      (*at)++;
      return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    return 0xFFFD;
  }
  if (unit >= 0xDC00 && unit <= 0xDFFF) return 0xFFFD;
  return unit;
}

static size_t encoded_length(uint32_t code) {
  return code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
}

char *utf8(const char16_t *s) {
  size_t bytes = 1;
  for (size_t at = 0; s[at];) bytes += encoded_length(next_unit(s, &at));
  char *out = (char *)orv_alloc(bytes);
  size_t n = 0;
  for (size_t at = 0; s[at];) {
    uint32_t code = next_unit(s, &at);
    size_t length = encoded_length(code);
    if (length == 1) {
      out[n++] = (char)code;
      continue;
    }
    static const unsigned char marks[5] = {0, 0, 0xC0, 0xE0, 0xF0};
    for (size_t i = length - 1; i > 0; i--) {
      out[n + i] = (char)(0x80 | (code & 0x3F));
      code >>= 6;
    }
    out[n] = (char)(marks[length] | code);
    n += length;
  }
  out[n] = '\0';
  return out;
}
