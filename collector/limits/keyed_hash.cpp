/*
 * Hashes bytes under a two-word key by mixing them, eight at a time, into four words of state.
 * sipHash absorbs the whole words, then a last word with the tail and the length, and folds the
 * state into 64 bits; randomHashKey reads its two words with the same byte reader.
 */
#include "limits/keyed_hash.h"

#include <bit>
#include <span>

#include "base/sys.h"

namespace tormel::collector {
namespace {

// length is at most 8, as a shift by 64 bits is undefined; a length of 0 reads nothing and gives
// 0.
std::uint64_t littleEndian64(const unsigned char* p, std::size_t length) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < length; ++i) {
    value |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  }
  return value;
}

struct sipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void absorb(std::uint64_t word) {
    v3 ^= word;
    round();
    round();
    v0 ^= word;
  }
};

}  // namespace

std::uint64_t sipHash(const hashKey& key, std::string_view bytes) {
  sipState s{key[0] ^ 0x736f6d6570736575ULL, key[1] ^ 0x646f72616e646f6dULL,
             key[0] ^ 0x6c7967656e657261ULL, key[1] ^ 0x7465646279746573ULL};
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    s.absorb(littleEndian64(data + i, 8));
  }
  // The length modulo 256 takes the top byte, above at most 7 left-over bytes, so a trailing zero
  // byte still changes the word: 32 bytes put 0x20 there, 33 put 0x21.
  std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xff) << 56;
  last |= littleEndian64(data + whole, bytes.size() - whole);
  s.absorb(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) {
    s.round();
  }
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

Result<hashKey> randomHashKey() {
  std::array<unsigned char, 16> bytes{};
  TORMEL_TRY(sys::fillRandom(std::span<unsigned char>(bytes)));
  return hashKey{littleEndian64(bytes.data(), 8), littleEndian64(bytes.data() + 8, 8)};
}

}  // namespace tormel::collector
