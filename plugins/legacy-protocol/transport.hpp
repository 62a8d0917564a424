#pragma once
// UDP and TCP exchanges with one device, and the dispatch of a command code
// to its handler with the temporary path around it. Results are transport
// codes (codes.hpp).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

#include "plugins/legacy-protocol/commands.hpp"
#include "plugins/legacy-protocol/device.hpp"
#include "plugins/legacy-protocol/socket_set.hpp"
#include "plugins/platform/sockets.hpp"

namespace plugins::legacy {

inline constexpr std::uint16_t kMainTcpPort = 4900;
inline constexpr std::uint16_t kSecondTcpPort = 4000;
inline constexpr std::uint32_t kConnectProgressCode = 0x80000001;
inline constexpr std::uint32_t kTcpProgressBit = 0x80000000;

// The 20-byte header of main-set UDP requests, in a request of `length` bytes.
std::vector<std::uint8_t> MainHeader(std::uint8_t command, const dsc_device& device, std::size_t length);

// One operation's read over UDP: 1 for a code in no table (nothing sent).
int UdpDispatch(int code, dsc_device* device, const dsc_args& args, const dsc_timing& timing, int family);
// One operation's write over the session's TCP connection.
int TcpDispatch(int code, int handle, const dsc_args& args, const dsc_timing& timing);
// The IPv6 settings (command 121) by selector, without temporary entries:
// the first argument is the LAN port, the second the prefix length, the
// input the address text. 1 for a selector in no row.
inline constexpr std::uint32_t kIpv6Address = 0x10002;
inline constexpr std::uint32_t kIpv6PrefixLength = 0x20002;
inline constexpr std::uint32_t kIpv6Gateway = 0x30002;
int TcpDispatch121(std::uint32_t selector, int handle, const dsc_args& args, const dsc_timing& timing);
// The request of an IPv6 setting; empty for a selector in no row or an
// address text that is no IPv6 address.
std::vector<std::uint8_t> Ipv6Request(std::uint32_t selector, const dsc_args& args);

// Request and reply through the set's sockets of `kind`, retried after each
// time-out while fewer than the timing's retries attempts were made. The
// reply (zero-filled beyond what arrived) goes to `reply`, whose size is the
// copy limit. Only `address` answers (any sender when it is
// 255.255.255.255).
int UdpExchange(int kind, const dsc_socket_set& set, std::uint32_t address,
                std::span<const std::uint8_t> request, std::span<std::uint8_t> reply,
                const dsc_timing& timing, std::size_t* received = nullptr,
                const ReplyFilter* filter = nullptr);

// The same for replies that must also carry the two 16-bit selectors at
// offsets 24 and 26.
int UdpExchangeSelected(const dsc_socket_set& set, std::uint32_t address,
                        std::span<const std::uint8_t> request, std::span<std::uint8_t> reply,
                        const dsc_timing& timing, std::uint16_t first, std::uint16_t second,
                        std::size_t* received = nullptr);

int TcpConnect(std::uint32_t address, const dsc_timing& timing, int main_set, platform::Socket* out);
int dsc_CloseSocket(platform::Socket socket);

// Main exchange: the reply (at most reply.size() bytes, read until its
// length field is met) must repeat the command and carry a matching length;
// its status is mapped by the status table.
int TcpExchange(std::span<const std::uint8_t> request, std::span<std::uint8_t> reply,
                const dsc_timing& timing, platform::Socket socket, std::size_t* received = nullptr);
// The same for a protocol variant with its own set of commands whose status
// 0 means success.
using ZeroOkSet = bool (*)(std::uint8_t command);
int TcpExchangeZeroOk(std::span<const std::uint8_t> request, std::span<std::uint8_t> reply,
                      const dsc_timing& timing, platform::Socket socket, ZeroOkSet zero_ok,
                      std::size_t* received = nullptr);
// Checked exchange of the 122 family: also the class and sub-code at 8-11.
int TcpCheckedExchange(std::span<const std::uint8_t> request, std::span<std::uint8_t> reply,
                       const dsc_timing& timing, platform::Socket socket, std::size_t* received = nullptr);
// Exchange of command 121 (IPv6 settings).
int TcpExchange121(std::span<const std::uint8_t> request, std::span<std::uint8_t> reply,
                   const dsc_timing& timing, platform::Socket socket, std::size_t* received = nullptr);
// Second-set exchange (TCP 4000).
int TcpSecondExchange(std::span<const std::uint8_t> request, std::span<std::uint8_t> reply,
                      const dsc_timing& timing, platform::Socket socket, std::size_t* received = nullptr);

// File sending (firmware parts, console files): a header exchange, the
// data in chunks of 256 bytes with progress reports (phase 20), the wait
// for the device to write it (phase 40, the measured wait in milliseconds
// to `waited` when given) and the final reply.
int SendFileMain(std::uint8_t command, platform::Socket socket, std::FILE* file, std::uint32_t length,
                 const dsc_timing& timing, std::uint32_t* waited = nullptr);
// The same with the caller's set of commands whose final status 0 means
// success.
int SendFileMainWith(std::uint8_t command, platform::Socket socket, std::FILE* file, std::uint32_t length,
                     const dsc_timing& timing, ZeroOkSet final_zero_ok, std::uint32_t* waited = nullptr);
int SendFileSecond(std::uint8_t command, platform::Socket socket, std::FILE* file, std::uint32_t length,
                   const dsc_timing& timing, std::uint32_t* waited = nullptr);

// The checks of the received replies (`reply` holds exactly what arrived).
int MainReplyResult(std::uint8_t command, std::span<const std::uint8_t> reply);
int CheckedReplyResult(std::span<const std::uint8_t> request, std::span<const std::uint8_t> reply);
int Reply121Result(std::span<const std::uint8_t> reply);
int SecondReplyResult(std::uint8_t command, std::span<const std::uint8_t> reply);

// Status of a main TCP reply: 1 success, 0 failure, or a transport code.
// Status 0 counts as success for the commands `zero_ok` accepts.
int MapTcpStatus(std::uint8_t status, bool zero_ok);

}  // namespace plugins::legacy
