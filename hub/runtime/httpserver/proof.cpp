#include "hub/runtime/httpserver/proof.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace hub::httpserver {

namespace {

std::string MakeProof() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Without it the API server could not tell the front server from anyone.
    std::fputs("no randomness for the front server's proof\n", stderr);
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

}  // namespace

const std::string& FrontProof() {
  static const std::string proof = MakeProof();
  return proof;
}

}  // namespace hub::httpserver
