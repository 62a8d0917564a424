#pragma once

// The texts of the engine's log lines. The formats follow the peers' log
// readers column by column, so widths count characters (code points), not bytes.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace hub::api::logformat {

// A span of time in its natural unit: "0s", "850ns", "1.5µs", "12.345ms",
// "2.5s", "1m5s", "1h0m0s" (fractions without trailing zeros).
std::string Duration(std::chrono::nanoseconds d);

// The text double-quoted with backslash escapes: '"' and '\\' escaped, \a \b
// \f \n \r \t \v, other control and non-printing characters as \xNN, \uNNNN
// or \UNNNNNNNN, bytes that are not UTF-8 as \xNN; printable characters as
// they are.
std::string Quote(std::string_view text);

// Control characters (below 0x20, and 0x7f) as \n, \r, \t or \xNN, so that
// a client-chosen text cannot start a log line of its own.
std::string EscapeControls(std::string_view text);

// A raw query (without '?') with the value of every "token" parameter (the
// name decoded, in any case) replaced by "*": one-shot tokens ride in the
// query of WebSocket upgrades and are as secret as any other.
std::string MaskQueryTokens(std::string_view query);

// Appends `text` padded with blanks to `width` characters, on the right
// (left-aligned) or on the left (right-aligned).
void AppendLeft(std::string& out, std::string_view text, std::size_t width);
void AppendRight(std::string& out, std::string_view text, std::size_t width);

// "[API] %-6s %-25s"
std::string APILine(std::string_view method, std::string_view path);

// "[HTTP] <end time> | <status> | <latency> | <client> | <method>  <quoted
// path>\n": the request logger's text, with the end time as local
// "2006/01/02 - 15:04:05"; latencies above a minute are cut to whole seconds.
std::string HTTPLine(std::chrono::system_clock::time_point end, int status, std::chrono::nanoseconds latency,
                     std::string_view clientIP, std::string_view method, std::string_view path);

}  // namespace hub::api::logformat
