/*
 * Gives the account and search functions one shared set of int results: success is 1 and failures
 * are negative, so callers must compare with kOk instead of testing for zero or non-zero.
 */
#pragma once
// Result codes of the secure client's operations.
namespace plugins::secure {

inline constexpr int kOk = 1;
inline constexpr int kUnexpectedStatus = -1;
inline constexpr int kBadRequest = -2;
inline constexpr int kRefused = -3;
inline constexpr int kTransferFailed = -4;
inline constexpr int kBadArgument = -6;
inline constexpr int kUnauthorized = -7;
inline constexpr int kForbidden = -8;
inline constexpr int kNoFreeSession = -9;
inline constexpr int kNoMemory = -10;

// Search results.
inline constexpr int kNotFound = -11;
inline constexpr int kSocketFailure = -12;
inline constexpr int kStopped = -13;
inline constexpr int kNoRecord = -19;

}  // namespace plugins::secure
