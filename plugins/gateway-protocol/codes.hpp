#pragma once
// Result codes of the gateway client. The transport codes and their mapping
// onto API codes are those of the legacy client, which speaks the same
// protocol family.
#include "plugins/legacy-protocol/codes.hpp"

namespace plugins::gateway {

using legacy::kTransportFailed;
using legacy::kTransportNoMemory;
using legacy::kTransportOk;
using legacy::kTransportSocket;
using legacy::kTransportStatus251;
using legacy::kTransportStatus252;
using legacy::kTransportStatus254;
using legacy::kTransportTimeout;
using legacy::kTransportUserBreak;
// A reply too short or inconsistent for the command's layout.
inline constexpr int kTransportBadLayout = legacy::kTransportSecondSetStatus6;
// A UDP reply with status 4.
inline constexpr int kTransportRefused = legacy::kTransportFamilyPartial;

using legacy::kBadArgument;
using legacy::kFailed;
using legacy::kNoFreeSlot;
using legacy::kNoMemory;
using legacy::kNotLoggedIn;
using legacy::kOk;
using legacy::kSocketFailure;
using legacy::kTimeout;
using legacy::kUserBreak;
inline constexpr int kUnexpectedReply = -13;

// The API code of a transport code.
constexpr int dsc_MapResult(int transport_code) { return legacy::MapTransportCode(transport_code); }
static_assert(dsc_MapResult(kTransportBadLayout) == kUnexpectedReply);
static_assert(dsc_MapResult(kTransportRefused) == kFailed);
static_assert(dsc_MapResult(kTransportNoMemory) == kFailed);

}  // namespace plugins::gateway
