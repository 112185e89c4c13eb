// Expansion speed of a realistic 8 MiB code image.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "blz_encoder.h"
#include "ctr_loader.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put32(Bytes &b, uint32_t v) {
  // Least significant byte first, so 0xE92D4000 is stored as 00 40 2D E9.
  for (int i = 0; i < 4; i++) b.push_back((uint8_t)(v >> (8 * i)));
}

// Small values are far more common than large ones in real code.
uint32_t skewed(std::mt19937 &rng, uint32_t limit) {
  // The smaller of two draws leans towards zero: with a limit of 64, about three quarters of the
  // results fall below 32. The limit must not be zero.
  uint32_t a = rng() % limit, b = rng() % limit;
  return a < b ? a : b;
}

// ARM-like instruction stream: functions with prologues and epilogues, loads
// and stores at small offsets, calls and branches, literal pools.
void text(std::mt19937 &rng, Bytes &out, size_t size) {
  // `size` is the total length `out` has to reach, not an amount to add. Whole functions are
  // appended until it is met, and the resize below cuts the last one off at exactly that length.
  while (out.size() < size) {
    // The outer mask keeps the register list within r4 to r11: a shift of 2 turns 0xFF0 into
    // 0x3FC0, which is cut to 0xFC0, r6 to r11.
    put32(out, 0xE92D4000 | (0xFF0 & (0xFF0 << (rng() % 4))));  // push {..., lr}
    int length = 4 + (int)skewed(rng, 60);
    for (int i = 0; i < length; i++) {
      uint32_t rd = skewed(rng, 8), rn = skewed(rng, 13);
      switch (rng() % 10) {
        case 0:
        case 1:
          put32(out, 0xE5900000 | rn << 16 | rd << 12 | skewed(rng, 64) * 4);  // ldr
          break;
        case 2:
          put32(out, 0xE5800000 | rn << 16 | rd << 12 | skewed(rng, 64) * 4);  // str
          break;
        case 3:
          put32(out, 0xE1A00000 | rd << 12 | rn);  // mov
          break;
        case 4:
          put32(out, 0xE2800000 | rn << 16 | rd << 12 | skewed(rng, 256));  // add
          break;
        case 5:
          put32(out, 0xE3500000 | rn << 16 | skewed(rng, 32));  // cmp
          break;
        case 6:
          put32(out, 0xEB000000 | (rng() & 0x00FFFFFF));  // bl
          break;
        case 7:
          put32(out, (rng() % 2 ? 0x0A000000 : 0x1A000000) | skewed(rng, 64));  // beq / bne
          break;
        case 8:
          put32(out, 0xE59F0000 | rd << 12 | skewed(rng, 256) * 4);  // ldr from the pool
          break;
        default:
          put32(out, 0xE0800000 | rn << 16 | rd << 12 | skewed(rng, 13));  // add register
      }
    }
    put32(out, 0xE8BD8000 | (0xFF0 & (0xFF0 << (rng() % 4))));  // pop {..., pc}
    // The remainder is taken before the mask, so each pool word is a multiple of 4 from 0x00100000
    // to 0x004FFFFC.
    for (int n = (int)skewed(rng, 8); n > 0; n--) put32(out, 0x00100000 + (rng() % 0x400000 & ~3u));
  }
  out.resize(size);
}

// Read-only data: strings from a small vocabulary and tables of numbers.
void rodata(std::mt19937 &rng, Bytes &out, size_t size) {
  static const char *const words[] = {"texture", "model",  "sound",  "error",  "player", "enemy",  "stage",
                                      "load",    "failed", "romfs:", "/data/", ".bcres", "%s: %d", "menu"};
  while (out.size() < size) {
    if (rng() % 3) {
      for (int n = 1 + (int)(rng() % 5); n > 0; n--) {
        const char *w = words[rng() % (sizeof words / sizeof *words)];
        out.insert(out.end(), w, w + strlen(w));
        out.push_back(rng() % 2 ? '_' : '/');
      }
      out.push_back(0);
      while (out.size() % 4) out.push_back(0);
    } else {
      // The limit is drawn again for each word, from 1 to 524288, so magnitudes vary within one
      // table; a limit of 1 gives zero.
      for (int n = (int)(rng() % 32); n > 0; n--) put32(out, skewed(rng, 1 << (rng() % 20)));
    }
  }
  out.resize(size);
}

// Initialised data: pointers into the image, small counters, zeros.
void data(std::mt19937 &rng, Bytes &out, size_t size) {
  while (out.size() < size) {
    switch (rng() % 4) {
      case 0:
        put32(out, 0x00100000 + (rng() % 0x700000 & ~3u));
        break;
      case 1:
        put32(out, skewed(rng, 100));
        break;
      default:
        // Two of the four draws land here, each adding 4 to 32 zero bytes.
        out.insert(out.end(), 4 * (1 + rng() % 8), 0);
    }
  }
  out.resize(size);
}

struct Image {
  Bytes plain;
  Bytes stored;
};

const Image &image() {
  // Built once, on the first call, from a fixed seed, so runs can be compared. The three parts
  // share one generator and take cumulative end sizes, giving 5, 2 and 1 MiB; reordering them
  // would change the image.
  static const Image made = [] {
    std::mt19937 rng(3);
    Image m;
    text(rng, m.plain, 5 << 20);
    rodata(rng, m.plain, 7 << 20);
    data(rng, m.plain, 8 << 20);
    m.stored = blz_encode(m.plain);
    return m;
  }();
  return made;
}

void BM_BlzExpandCode(benchmark::State &state) {
  const Image &m = image();
  std::vector<uint8_t> out(m.plain.size());
  // One expansion is compared with the original before timing, since the loop below does not look
  // at the output.
  if (m.stored.empty() || !orv_ctr_blz(m.stored.data(), m.stored.size(), out.data(), out.size()) ||
      out != m.plain) {
    state.SkipWithError("the code image does not round-trip");
    return;
  }
  for (auto _ : state) {
    bool ok = orv_ctr_blz(m.stored.data(), m.stored.size(), out.data(), out.size());
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
  }
  // Throughput counts expanded bytes, not stored ones.
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)out.size());
  state.counters["stored_ratio"] = (double)m.stored.size() / (double)m.plain.size();
}
BENCHMARK(BM_BlzExpandCode)->Unit(benchmark::kMillisecond);

}  // namespace
