// Expansion of BLZ, the backward LZ77 format of compressed application code.
//
// The compressed region is read from its high end downwards and the output is
// produced from its end downwards; back-references copy from output that is
// already decoded above the write position.
#include <cstring>

#include "internal.h"

static const size_t CODE_LIMIT = 0x4000000;
static const size_t MAX_COUNT = 18;
// Margins of the fast path: the input of eight tokens, and the output of eight
// tokens plus the fixed-size block a back-reference may write below itself.
static const size_t FAST_INPUT = 16;
static const size_t FAST_OUTPUT = 8 * MAX_COUNT + MAX_COUNT;

bool orv_ctr_blz(const uint8_t *input, size_t size, uint8_t *output, size_t expanded) {
  if (!input || !output || size < 8) return false;
  if (expanded < size || expanded > CODE_LIMIT) return false;
  uint32_t footer = ctr_le32(input + size - 8);
  size_t top = footer >> 24;
  size_t bottom = footer & 0xFFFFFF;
  if (top < 8 || top > bottom || bottom > size) return false;
  if (ctr_le32(input + size - 4) != expanded - size) return false;

  memcpy(output, input, size);
  size_t index = size - top;
  const size_t stop = size - bottom;
  size_t out = expanded;
  // Reads stay in [stop, size - top) and writes in [stop, expanded): every
  // token is checked against both bounds before it touches a buffer.
  while (index > stop && out > stop) {
    unsigned control = input[--index];
    if (index - stop > FAST_INPUT && out - stop > FAST_OUTPUT) {
      // Eight tokens take at most 16 input bytes and 144 output bytes, so
      // neither bound can be reached inside this flag byte.
      for (int bit = 0; bit < 8; bit++, control <<= 1) {
        if (!(control & 0x80)) {
          output[--out] = input[--index];
          continue;
        }
        index -= 2;
        unsigned encoded = (unsigned)input[index] | ((unsigned)input[index + 1] << 8);
        size_t count = (encoded >> 12) + 3;
        size_t distance = (encoded & 0x0FFF) + 3;
        if (out - 1 + distance >= expanded) return false;
        if (distance >= count) {
          // The source lies wholly above the bytes written: load all of a
          // fixed-size block, then store it. The bytes it writes below the
          // reference are still undecoded and are written again later.
          uint8_t block[MAX_COUNT];
          memcpy(block, output + out + distance - MAX_COUNT, MAX_COUNT);
          memcpy(output + out - MAX_COUNT, block, MAX_COUNT);
        } else {
          // A pattern shorter than the copy repeats: byte by byte, downwards.
          uint8_t *w = output + out;
          uint8_t *end = w - count;
          while (w != end) {
            --w;
            *w = w[distance];
          }
        }
        out -= count;
      }
      continue;
    }
    for (int bit = 0; bit < 8; bit++, control <<= 1) {
      if (!(control & 0x80)) {
        if (index == stop) return false;
        output[--out] = input[--index];
      } else {
        if (index - stop < 2) return false;
        index -= 2;
        unsigned encoded = (unsigned)input[index] | ((unsigned)input[index + 1] << 8);
        size_t count = (encoded >> 12) + 3;
        size_t distance = (encoded & 0x0FFF) + 3;
        if (out - stop < count) return false;
        // The first copied byte has the highest source; if it was decoded, all are.
        if (out - 1 + distance >= expanded) return false;
        uint8_t *w = output + out;
        uint8_t *end = w - count;
        while (w != end) {
          --w;
          *w = w[distance];
        }
        out -= count;
      }
      if (index == stop || out == stop) break;
    }
  }
  return index == stop && out == stop;
}
