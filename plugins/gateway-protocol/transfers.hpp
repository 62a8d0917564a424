#pragma once
// Bulk transfers of a logged-in session. Results are API codes.
#include <cstddef>
#include <cstdint>

#include "plugins/gateway-protocol/device.hpp"
#include "plugins/platform/sockets.hpp"

namespace plugins::gateway {

// Device to memory: asks with `command`, reports the announced size through
// `total` as soon as it is known, keeps min(total, capacity) bytes and reads
// the rest away. A transport code.
int dsc_ReceiveBuffer(std::uint8_t command, platform::Socket socket, std::uint8_t* buffer, std::uint32_t capacity,
                      std::uint32_t* total, const dsc_timing& timing);

// Memory to device: the bulk header without waiting, the data in chunks of
// 1024 bytes, then the final answer within the upgrade time-out. A
// transport code.
int dsc_SendBuffer(std::uint8_t command, platform::Socket socket, const std::uint8_t* data, std::uint32_t count,
                   const dsc_timing& timing);
int dsc_ImportConfig(int session, const std::uint8_t* data, std::uint32_t length);

// The configuration image: 1 with the size the device announced in `total`,
// of which at most `capacity` bytes are in `buffer`.
int dsc_ExportConfig(int session, std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t* total);

// Sends a file as it is with command 5. -6 for a file that does not open.
int dsc_ConsoleDownload(int session, const char* path);

// Sends both parts of a "*FRM" image, each with its share of the session's
// upgrade time-out (restored afterwards). -6 for a file that does not open,
// -9 for an image that is no "*FRM" image, names a part type without a
// command or parts outside the file; nothing is sent then.
int dsc_UpgradeFirmware(int session, const char* path);

// Receives `size` bytes into `out` (or away when null) in pieces of at most
// `piece`, each after a wait of at most one time-out; more than `retries`
// empty waits, counted in `stalls` across calls, give -11, a closed
// connection or a failed wait -12.
int dsc_ReceiveInto(platform::Socket socket, std::uint8_t* out, std::uint32_t size, std::size_t piece,
                    const dsc_timing& timing, std::uint32_t* stalls);

// The device's GSD file (command 92, key 4097), asked with `mode` (1: only
// the status word), `value` and `name` (at most 64 characters sent). `out`
// holds the buffer and its capacity; on success its length is the file's.
// An announced file larger than the capacity gives -1 and nothing is read.
struct dsc_gsd_output;
int dsc_ExportGsd(int session, std::uint32_t mode, std::uint32_t value, const char* name,
                  dsc_gsd_output* out);

}  // namespace plugins::gateway
