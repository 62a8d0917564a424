#include "hub/runtime/httpserver/proof.hpp"

#include <cstdio>
#include <cstdlib>

#include "hub/pkg/common/random.hpp"

namespace hub::httpserver {

namespace {

std::string MakeProof() {
  std::string proof = common::RandomHex(32);
  if (proof.empty()) {
    // Without it the API server could not tell the front server from anyone.
    std::fputs("no randomness for the front server's proof\n", stderr);
    std::abort();
  }
  return proof;
}

}  // namespace

const std::string& FrontProof() {
  static const std::string proof = MakeProof();
  return proof;
}

}  // namespace hub::httpserver
