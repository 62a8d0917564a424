#pragma once
// The command connection to a switch's TCP port 4000: connection, ID request
// and MD5 login, and the last-error text that every command writes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "plugins/platform/sockets.hpp"

namespace plugins::zorv {

inline constexpr int kLoginNoConnection = -100;
inline constexpr int kLoginNoId = -101;
inline constexpr int kLoginRefused = -102;

// The last failure's text: one process-wide buffer of 128 bytes; the last
// writer wins and nothing clears it.
void set_cmd_last_error(const char* text);
std::string get_last_error_text();
void set_login_error_text(int code);

void Md5(std::span<const std::uint8_t> data, std::uint8_t digest[16]);

platform::Socket cmd_connect(const char* address);
int cmd_get_id(platform::Socket s, std::uint8_t id[4]);
// The logged-in socket (the caller closes it), or one of the codes above.
platform::Socket cmd_login(const char* user, const char* password, const char* address);

// A reply of exactly `size` bytes, all within `wait_ms`; the count read
// (short on a closed connection, a quiet wait or the wait's end), -1 when
// nothing came within the wait or the wait failed.
int ReceiveReply(platform::Socket s, std::uint8_t* reply, std::size_t size, int wait_ms);

}  // namespace plugins::zorv
