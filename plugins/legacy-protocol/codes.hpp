/*
 * Holds two separate sets of result numbers, those of the transport and those handed to API
 * callers, and turns the first into the second. The sets overlap: -11 is a timeout as a transport
 * code but no memory as an API code, so a value has to be mapped exactly once on its way to the
 * caller.
 */
#pragma once
// Result codes of the legacy client: the transport's own, and the ones every
// dsc_ operation returns to its caller.
namespace plugins::legacy {

// Transport codes.
inline constexpr int kTransportOk = 1;
inline constexpr int kTransportFailed = 0;
inline constexpr int kTransportTimeout = -11;
inline constexpr int kTransportSocket = -12;
inline constexpr int kTransportUserBreak = -13;
inline constexpr int kTransportStatus251 = -14;
inline constexpr int kTransportStatus254 = -15;
inline constexpr int kTransportNoFile = -16;
inline constexpr int kTransportStatus252 = -17;
inline constexpr int kTransportNoMemory = -19;
inline constexpr int kTransportSecondSetStatus6 = -20;
inline constexpr int kTransportFamilyPartial = -21;

// API codes.
inline constexpr int kOk = 1;
inline constexpr int kLoginNotStarted = 0;
inline constexpr int kFailed = -1;
inline constexpr int kTimeout = -2;
inline constexpr int kSocketFailure = -3;
inline constexpr int kUserBreak = -4;
inline constexpr int kBadArgument = -5;
inline constexpr int kNoFile = -6;
inline constexpr int kStatus254 = -7;
inline constexpr int kStatus252 = -9;
inline constexpr int kNoFreeSlot = -10;
inline constexpr int kNoMemory = -11;
inline constexpr int kNotLoggedIn = -12;
inline constexpr int kSecondSetStatus6 = -13;

// The one mapping of transport codes onto API codes.
constexpr int MapTransportCode(int code) {
  switch (code) {
    case kTransportOk:
      return kOk;
    case kTransportTimeout:
      return kTimeout;
    case kTransportSocket:
      return kSocketFailure;
    case kTransportUserBreak:
      return kUserBreak;
    case kTransportStatus251:
      return kBadArgument;
    case kTransportStatus254:
      return kStatus254;
    case kTransportStatus252:
      return kStatus252;
    case kTransportSecondSetStatus6:
      return kSecondSetStatus6;
    default:
      // Values above 1 pass unchanged; 0 and the negative codes without a case of their own become
      // -1. Mapping twice would spoil a result: -11 gives -2, and -2 mapped again gives -1.
      return code > 1 ? code : kFailed;
  }
}

}  // namespace plugins::legacy
