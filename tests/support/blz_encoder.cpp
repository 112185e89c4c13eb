#include "blz_encoder.h"

#include <algorithm>

namespace {

const size_t MIN_MATCH = 3;
const size_t MAX_MATCH = 18;
const size_t MIN_DISTANCE = 3;
const size_t MAX_DISTANCE = 4098;
const int HASH_BITS = 16;
const int CHAIN_TRIES = 128;

struct Token {
  uint8_t literal;
  uint16_t encoded;  // meaningful for back-references
  size_t length;     // 1 for a literal
};

uint32_t hash3(const uint8_t *p) {
  uint32_t v = (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
  return (v * 2654435761u) >> (32 - HASH_BITS);
}

}  // namespace

std::vector<uint8_t> blz_encode(const std::vector<uint8_t> &data, size_t head) {
  const size_t n = data.size();
  head = std::min(head, n);
  const size_t m = n - head;
  // The decoder produces the tail from its end downwards; on the reversed tail
  // that is ordinary forward LZ77 with references to earlier positions.
  std::vector<uint8_t> r(data.rbegin(), data.rbegin() + (std::ptrdiff_t)m);

  std::vector<int64_t> first(size_t{1} << HASH_BITS, -1);
  std::vector<int64_t> prev(m, -1);
  auto insert = [&](size_t at) {
    if (at + MIN_MATCH > m) return;
    uint32_t h = hash3(&r[at]);
    prev[at] = first[h];
    first[h] = (int64_t)at;
  };

  std::vector<Token> tokens;
  size_t i = 0;
  while (i < m) {
    size_t best = 0, best_distance = 0;
    if (i + MIN_MATCH <= m) {
      size_t limit = std::min(MAX_MATCH, m - i);
      int tries = CHAIN_TRIES;
      for (int64_t cand = first[hash3(&r[i])]; cand >= 0 && tries > 0; cand = prev[(size_t)cand], tries--) {
        size_t distance = i - (size_t)cand;
        if (distance > MAX_DISTANCE) break;
        if (distance < MIN_DISTANCE) continue;
        size_t len = 0;
        while (len < limit && r[(size_t)cand + len] == r[i + len]) len++;
        if (len > best) {
          best = len;
          best_distance = distance;
          if (len == limit) break;
        }
      }
    }
    if (best >= MIN_MATCH) {
      tokens.push_back({0, (uint16_t)((best - MIN_MATCH) << 12 | (best_distance - MIN_DISTANCE)), best});
      for (size_t k = 0; k < best; k++) insert(i + k);
      i += best;
    } else {
      tokens.push_back({r[i], 0, 1});
      insert(i);
      i++;
    }
  }

  // Keep the prefix of tokens (in decoding order) that saves the most; what
  // lies below it is stored as the uncompressed head.
  size_t best_count = 0;
  int64_t best_saving = 0;
  size_t decoded = 0, bytes = 0;
  for (size_t k = 0; k < tokens.size(); k++) {
    decoded += tokens[k].length;
    bytes += tokens[k].length == 1 ? 1 : 2;
    size_t compressed = bytes + (k + 8) / 8;
    if (compressed + 8 > 0xFFFFFF) break;
    int64_t saving = (int64_t)decoded - (int64_t)compressed;
    if (saving > best_saving) {
      best_saving = saving;
      best_count = k + 1;
    }
  }
  if (best_count == 0 || best_saving < 8) return {};

  // The stream in reading order (downwards in the file): a flag byte, then up
  // to eight tokens; a back-reference is met high byte first.
  std::vector<uint8_t> stream;
  decoded = 0;
  for (size_t k = 0; k < best_count; k += 8) {
    size_t flag_at = stream.size();
    stream.push_back(0);
    for (size_t j = k; j < std::min(k + 8, best_count); j++) {
      const Token &t = tokens[j];
      decoded += t.length;
      if (t.length == 1) {
        stream.push_back(t.literal);
      } else {
        stream[flag_at] |= (uint8_t)(0x80 >> (j - k));
        stream.push_back((uint8_t)(t.encoded >> 8));
        stream.push_back((uint8_t)t.encoded);
      }
    }
  }

  const size_t stored = n - decoded;
  std::vector<uint8_t> file(data.begin(), data.begin() + (std::ptrdiff_t)stored);
  file.insert(file.end(), stream.rbegin(), stream.rend());
  uint32_t bottom = (uint32_t)(stream.size() + 8);
  uint32_t word = 8u << 24 | bottom;
  uint32_t extra = (uint32_t)(n - (file.size() + 8));
  for (int s = 0; s < 32; s += 8) file.push_back((uint8_t)(word >> s));
  for (int s = 0; s < 32; s += 8) file.push_back((uint8_t)(extra >> s));
  return file;
}
