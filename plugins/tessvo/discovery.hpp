#pragma once
// The discovery operations behind both faces of the plug-in: the searches
// as chains of summaries, the device-information lookup and the probe.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace plugins::tessvo {

// Start-up of both clients.
void StartClients();

// Each record of a finished search; false stops the walk (the host's
// callback failed).
using RecordSink = std::function<bool(const std::string& record)>;

// -1 when both lists are empty afterwards; otherwise every legacy record,
// then every secure one, to the sink, and 0.
int SearchBroadcast(int timeout_ms, const RecordSink& sink);
// Addresses in network byte order; the list may be changed by the search.
int SearchList(std::vector<std::uint32_t>& addresses, int rounds, int wait_ms, const RecordSink& sink);
// The addresses from the first to the last text inclusive; false when the
// range is longer than kMaxListedAddresses.
inline constexpr std::size_t kMaxListedAddresses = 65536;
bool AddressRange(const char* first, const char* last, std::vector<std::uint32_t>* out);

// The device-information text, or false when the device is in no list.
bool DeviceInfo(const char* ip, const char* mac, int timeout_ms, const char* user, const char* password,
                std::string* text);

int PingAddress(const char* ip, int interval_ms, int count);

}  // namespace plugins::tessvo
