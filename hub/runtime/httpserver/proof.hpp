#pragma once

// How the API server tells requests that the front server forwarded, whose
// X-Real-IP and X-Forwarded-For it set from the client's TCP peer, from
// requests that any process on this host sent to 127.0.0.1:59000 directly.

#include <string>
#include <string_view>

namespace hub::httpserver {

// The request field that carries the proof.
inline constexpr std::string_view kFrontProofField = "X-Front-Proof";

// The proof: 32 random bytes in hex, made on first use and kept for the
// life of the process, in its memory only (never in a file, the generated
// configuration or a log). Ends the process when no randomness is to be had.
const std::string& FrontProof();

}  // namespace hub::httpserver
