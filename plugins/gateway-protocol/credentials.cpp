/*
 * Encrypts and decrypts credential fields in place, with keys derived from the configured
 * constants. dsc_CryptCredential selects by version between AES-128 on 16-byte units and Rijndael
 * with 32-byte blocks and keys, while dsc_CryptRuntimeKey uses AES with a key made from a text
 * constant. The devices lay out blocks and keys row by row, so both ciphers convert to FIPS-197
 * column order first and back afterwards. AES comes from the platform library; the 32-byte block
 * is not an AES size, so the cipher for it is implemented here. Temporary copies of keys and
 * blocks are wiped after use.
 */
#include "plugins/gateway-protocol/credentials.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "plugins/gateway-protocol/session.hpp"
#include "plugins/legacy-protocol/credentials.hpp"

namespace plugins::gateway {
namespace {

namespace pf = plugins::platform;

constexpr std::uint8_t kSbox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76, 0xca, 0x82, 0xc9,
    0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0, 0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f,
    0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15, 0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07,
    0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75, 0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3,
    0x29, 0xe3, 0x2f, 0x84, 0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58,
    0xcf, 0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8, 0x51, 0xa3,
    0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2, 0xcd, 0x0c, 0x13, 0xec, 0x5f,
    0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73, 0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88,
    0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb, 0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac,
    0x62, 0x91, 0x95, 0xe4, 0x79, 0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a,
    0xae, 0x08, 0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a, 0x70,
    0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e, 0xe1, 0xf8, 0x98, 0x11,
    0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf, 0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42,
    0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16};

// Derived from kSbox at compile time, so the two tables cannot drift apart. kSbox[0] is 0x63,
// hence v[0x63] is 0. It relies on kSbox holding each byte value once.
struct InverseSbox {
  std::uint8_t v[256];
  constexpr InverseSbox() : v() {
    for (int i = 0; i < 256; ++i) v[kSbox[i]] = static_cast<std::uint8_t>(i);
  }
};
constexpr InverseSbox kInverse;

// Doubles in the cipher's field of 256 elements: a bit shifted out at the top is folded back with
// 0x1b. 0x57 becomes 0xae, and 0x80 becomes 0x1b.
constexpr std::uint8_t Xtime(std::uint8_t x) {
  return static_cast<std::uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1b : 0));
}
// Multiplies in the same field by adding, with XOR, the doublings of a that the bits of b select.
// Mul(0x57, 3) is 0x57 ^ 0xae = 0xf9.
constexpr std::uint8_t Mul(std::uint8_t a, std::uint8_t b) {
  std::uint8_t r = 0;
  while (b) {
    if (b & 1) r ^= a;
    a = Xtime(a);
    b >>= 1;
  }
  return r;
}

constexpr int kMaxWords = 8;
constexpr int kMaxRounds = 14;

// Row shifts of the published cipher by block width.
int Shift(int row, int block_words) {
  // Blocks of eight columns skip the shift by 2 and use 3 and 4 for the last rows; the narrower
  // blocks shift each row by its own number.
  if (block_words == 8) {
    constexpr int s[4] = {0, 1, 3, 4};
    return s[row];
  }
  return row;
}

// Round keys as columns of 4 bytes, FIPS-197's key expansion.
void ExpandKey(const std::uint8_t* key, int nk, int nb, int rounds,
               std::array<std::array<std::uint8_t, 4>, kMaxWords*(kMaxRounds + 1)>& w) {
  // One column per block word for each round plus the initial key addition: 4 * 11 = 44 for
  // AES-128, and 8 * 15 = 120 for the 32-byte cipher, which fills the array exactly.
  const int total = nb * (rounds + 1);
  for (int i = 0; i < nk; ++i) {
    for (int j = 0; j < 4; ++j) w[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] = key[4 * i + j];
  }
  std::uint8_t rcon = 1;
  for (int i = nk; i < total; ++i) {
    auto t = w[static_cast<std::size_t>(i - 1)];
    // The first column of each key-length group is rotated by a byte, substituted and mixed with a
    // round constant that doubles every time.
    if (i % nk == 0) {
      std::uint8_t first = t[0];
      t = {static_cast<std::uint8_t>(kSbox[t[1]] ^ rcon), kSbox[t[2]], kSbox[t[3]], kSbox[first]};
      rcon = Xtime(rcon);
    } else if (nk > 6 && i % nk == 4) {
      // Long keys get an extra substitution halfway through the group: with nk = 8 at columns 12,
      // 20 and so on.
      for (auto& b : t) b = kSbox[b];
    }
    for (int j = 0; j < 4; ++j) {
      w[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] =
          w[static_cast<std::size_t>(i - nk)][static_cast<std::size_t>(j)] ^ t[static_cast<std::size_t>(j)];
    }
  }
}

using State = std::array<std::array<std::uint8_t, kMaxWords>, 4>;  // [row][column]

void AddRoundKey(State& s, const std::array<std::array<std::uint8_t, 4>, kMaxWords*(kMaxRounds + 1)>& w,
                 int round, int nb) {
  for (int c = 0; c < nb; ++c) {
    for (int r = 0; r < 4; ++r) {
      s[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] ^=
          w[static_cast<std::size_t>(round * nb + c)][static_cast<std::size_t>(r)];
    }
  }
}

void ShiftRows(State& s, int nb, bool inverse) {
  for (int r = 1; r < 4; ++r) {
    // The row is copied because the loop overwrites cells that later columns still have to read.
    auto row = s[static_cast<std::size_t>(r)];
    int k = Shift(r, nb);
    for (int c = 0; c < nb; ++c) {
      // With eight columns, row 2 shifts by 3: column 0 takes from column 3 when encrypting and
      // from (0 - 3 + 8) % 8 = 5 when decrypting. Adding nb keeps the remainder from going
      // negative.
      int from = inverse ? (c - k + nb) % nb : (c + k) % nb;
      s[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] = row[static_cast<std::size_t>(from)];
    }
  }
}

void MixColumns(State& s, int nb, bool inverse) {
  const std::uint8_t m[4] = {static_cast<std::uint8_t>(inverse ? 0x0e : 0x02),
                             static_cast<std::uint8_t>(inverse ? 0x0b : 0x03),
                             static_cast<std::uint8_t>(inverse ? 0x0d : 0x01),
                             static_cast<std::uint8_t>(inverse ? 0x09 : 0x01)};
  for (int c = 0; c < nb; ++c) {
    // All four results depend on the old column, so it is saved before the first one is written.
    std::uint8_t a[4];
    for (int r = 0; r < 4; ++r) a[r] = s[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)];
    for (int r = 0; r < 4; ++r) {
      s[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] =
          static_cast<std::uint8_t>(Mul(a[r], m[0]) ^ Mul(a[(r + 1) % 4], m[1]) ^ Mul(a[(r + 2) % 4], m[2]) ^
                                    Mul(a[(r + 3) % 4], m[3]));
    }
  }
}

void SubBytes(State& s, int nb, bool inverse) {
  for (auto& row : s) {
    for (int c = 0; c < nb; ++c) {
      auto& b = row[static_cast<std::size_t>(c)];
      b = inverse ? kInverse.v[b] : kSbox[b];
    }
  }
}

// Rearranges between row-by-row order (8r + c or 4r + c) and FIPS-197's
// column order (4c + r).
void RowsToColumns(const std::uint8_t* in, std::uint8_t* out, int columns) {
  // With eight columns, the byte at row 1, column 2 moves from index 10 to index 9. Input and
  // output must not overlap.
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < columns; ++c) out[4 * c + r] = in[columns * r + c];
  }
}
void ColumnsToRows(const std::uint8_t* in, std::uint8_t* out, int columns) {
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < columns; ++c) out[columns * r + c] = in[4 * c + r];
  }
}

bool ParseHex(const std::string& text, std::uint8_t* out, std::size_t size) {
  // The length has to match exactly, so neither a truncated nor an overlong constant is accepted.
  // Digits of both cases are. On a bad digit, out may already be partly filled and must not be
  // used.
  if (text.size() != 2 * size) return false;
  for (std::size_t i = 0; i < size; ++i) {
    unsigned value = 0;
    for (int k = 0; k < 2; ++k) {
      char ch = text[2 * i + static_cast<std::size_t>(k)];
      int d = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
      if (d < 0) return false;
      value = value << 4 | static_cast<unsigned>(d);
    }
    out[i] = static_cast<std::uint8_t>(value);
  }
  return true;
}

// Applies AES in the devices' order through the library's FIPS-197 order.
void TransposedAes(std::uint8_t block[16], const std::uint8_t key[16], bool encrypt) {
  // The key is stored in the devices' order as well and needs the same rearrangement as the block.
  std::uint8_t k[16], b[16];
  RowsToColumns(key, k, 4);
  RowsToColumns(block, b, 4);
  if (encrypt) {
    pf::Aes128EncryptBlock(k, b);
  } else {
    pf::Aes128DecryptBlock(k, b);
  }
  ColumnsToRows(b, block, 4);
  pf::Wipe(k, sizeof k);
  pf::Wipe(b, sizeof b);
}

}  // namespace

// Expects block and key in column order. Widths are counted in 4-byte words; anything but 4, 6 or
// 8 returns false and leaves the block untouched.
bool RijndaelBlock(std::uint8_t* block, int nb, const std::uint8_t* key, int nk, bool encrypt) {
  auto valid = [](int words) { return words == 4 || words == 6 || words == 8; };
  if (!valid(nb) || !valid(nk)) return false;
  // The wider of block and key sets the number of rounds: 10 for 4 and 4 words, 14 for 8 and 8.
  const int rounds = std::max(nb, nk) + 6;
  std::array<std::array<std::uint8_t, 4>, kMaxWords*(kMaxRounds + 1)> w{};
  ExpandKey(key, nk, nb, rounds, w);
  State s{};
  for (int c = 0; c < nb; ++c) {
    for (int r = 0; r < 4; ++r) s[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)] = block[4 * c + r];
  }
  if (encrypt) {
    AddRoundKey(s, w, 0, nb);
    for (int round = 1; round <= rounds; ++round) {
      SubBytes(s, nb, false);
      ShiftRows(s, nb, false);
      // The cipher omits the column mixing in its last round, and decryption mirrors this by
      // omitting it at round 0.
      if (round != rounds) MixColumns(s, nb, false);
      AddRoundKey(s, w, round, nb);
    }
  } else {
    AddRoundKey(s, w, rounds, nb);
    for (int round = rounds - 1; round >= 0; --round) {
      ShiftRows(s, nb, true);
      SubBytes(s, nb, true);
      AddRoundKey(s, w, round, nb);
      // The key is added before the inverse mixing because w holds the unmodified encryption round
      // keys. Swapping the two steps would need transformed keys.
      if (round != 0) MixColumns(s, nb, true);
    }
  }
  for (int c = 0; c < nb; ++c) {
    for (int r = 0; r < 4; ++r) block[4 * c + r] = s[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)];
  }
  pf::Wipe(w.data(), sizeof w);
  pf::Wipe(s.data(), sizeof s);
  return true;
}

void aes_Encrypt16(std::uint8_t block[16], const std::uint8_t key[16]) { TransposedAes(block, key, true); }
void aes_Decrypt16(std::uint8_t block[16], const std::uint8_t key[16]) { TransposedAes(block, key, false); }

void rijndael256_Encrypt32(std::uint8_t block[32], const std::uint8_t key[32]) {
  std::uint8_t k[32], b[32];
  RowsToColumns(key, k, 8);
  RowsToColumns(block, b, 8);
  // Eight words are valid for both widths, so the result needs no check.
  RijndaelBlock(b, 8, k, 8, true);
  ColumnsToRows(b, block, 8);
  pf::Wipe(k, sizeof k);
  pf::Wipe(b, sizeof b);
}

void rijndael256_Decrypt32(std::uint8_t block[32], const std::uint8_t key[32]) {
  std::uint8_t k[32], b[32];
  RowsToColumns(key, k, 8);
  RowsToColumns(block, b, 8);
  RijndaelBlock(b, 8, k, 8, false);
  ColumnsToRows(b, block, 8);
  pf::Wipe(k, sizeof k);
  pf::Wipe(b, sizeof b);
}

// Direction 1 encrypts and any other value decrypts. A version other than 1 or 2 leaves the field
// as it is and still returns true. False means that the length or the configured constant does not
// fit, and the field is unchanged then.
bool dsc_CryptCredential(std::uint8_t* field, std::size_t length, std::uint8_t version, std::uint8_t direction) {
  const bool encrypt = direction == 1;
  // A field that is not whole units would have its last unit run past its
  // end (a 20-byte field taken as 32 bytes); it is refused untouched.
  if ((version == 1 && length % 16 != 0) || (version == 2 && length % 32 != 0)) return false;
  if (version == 1) {
    std::uint8_t key[16];
    if (!ParseHex(dsc_Constants().version1_key, key, sizeof key)) return false;
    for (std::size_t at = 0; at < length; at += 16) TransposedAes(field + at, key, encrypt);
    pf::Wipe(key, sizeof key);
    return true;
  }
  if (version == 2) {
    std::uint8_t constant[32], key[32];
    if (!ParseHex(dsc_Constants().version2_constant, constant, sizeof constant)) return false;
    // The version 2 key is the SHA-256 digest of the constant, whose 32 bytes match the key size
    // of the cipher.
    sha256_context sha;
    sha256_Update(sha, constant, sizeof constant);
    sha256_Final(sha, key);
    for (std::size_t at = 0; at < length; at += 32) {
      if (encrypt) {
        rijndael256_Encrypt32(field + at, key);
      } else {
        rijndael256_Decrypt32(field + at, key);
      }
    }
    pf::Wipe(constant, sizeof constant);
    pf::Wipe(key, sizeof key);
    return true;
  }
  return true;
}

// The length is given in 16-byte blocks, so field must hold 16 * blocks bytes.
bool dsc_CryptRuntimeKey(std::uint8_t* field, std::size_t blocks, std::uint8_t direction) {
  const std::string& text = dsc_Constants().snmp_text_constant;
  if (text.size() != 16) return false;
  std::uint8_t key[16], seed[16];
  std::memcpy(key, text.data(), 16);
  std::memcpy(seed, text.data(), 16);
  // The working key is the 16-character constant encrypted under itself.
  TransposedAes(key, seed, true);
  for (std::size_t i = 0; i < blocks; ++i) TransposedAes(field + 16 * i, key, direction == 1);
  pf::Wipe(key, sizeof key);
  pf::Wipe(seed, sizeof seed);
  return true;
}

// Needs room for 2 * count + 1 characters, including the terminating zero. The byte 0xa5 is
// written as "a5".
void dsc_HexLower(const std::uint8_t* bytes, std::size_t count, char* out) {
  constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < count; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  out[2 * count] = 0;
}

void md5_Digest(std::uint8_t out[16], const void* data, std::size_t size) { legacy::md5_Digest(out, data, size); }

}  // namespace plugins::gateway
