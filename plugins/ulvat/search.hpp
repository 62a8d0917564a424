#pragma once
// The four searches: broadcast, address range, address list and the
// legacy-only search_device_ex. Workers are joined threads; after them the
// caller reads every recorded legacy device and hands one Ulvat_DEV record
// per device to the host.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "plugins/ulvat/record.hpp"

namespace plugins::ulvat {

using DeliverRecord = std::function<void(const std::string& text)>;

int BroadcastSearch(int timeout_ms, const DeliverRecord& deliver);
// `c_form`: the C twin's timing (the caller's time-out and retries, at
// least 3.5 s); the JNI twin uses 1000 ms and one round.
int RangeSearch(const char* start, const char* end, int retry, int timeout_ms, bool c_form,
                const DeliverRecord& deliver);
int ListSearch(const char* const* texts, int count, int retry, int timeout_ms, bool c_form,
               const DeliverRecord& deliver);
DeviceSummary* SearchEx(std::uint32_t address, int timeout_ms);
void SearchDone();
void FreeAllChains();

// The addresses from start to end (network byte order), skipping those
// ending in .0; empty for an empty or invalid text or an end before the
// start; at most 65,536.
std::vector<std::uint32_t> RangeAddresses(const char* start, const char* end);
// A dotted address; all-ones for anything else.
std::uint32_t ListAddress(const char* text);

}  // namespace plugins::ulvat
