/*
 * Gives the exchanges with a switch bounded socket waits, whole-buffer reads and sends, and
 * flushed log lines. ReceiveUpTo and SendWithin loop over one wait and one socket call at a time,
 * and each wait is first cut by the Deadline the caller passes in. TransferDeadline derives such
 * an end from a byte count and the rate in CurrentLimits, one object shared by the whole process.
 */
#include "plugins/switch-command/wire.hpp"

#include <cstdarg>
#include <cstdio>

namespace plugins::zorv {

namespace pf = plugins::platform;

void Log(const char* format, ...) {
  char line[2048];
  va_list args;
  va_start(args, format);
  // Text beyond 2047 characters is cut. No line break is added, so the format must end with its
  // own.
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // One write per line, so lines of several threads do not mix.
  std::fputs(line, stdout);
  std::fflush(stdout);
}

Deadline Deadline::After(std::int64_t ms) {
  Deadline d;
  d.never_ = false;
  d.at_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
  return d;
}

int Deadline::Clamp(int wait_ms) const {
  if (never_) return wait_ms;
  // Rounded up, so a remainder of 0.4 ms still waits 1 ms instead of polling with 0 before the
  // deadline has passed.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(at_ - std::chrono::steady_clock::now()).count();
  if (left <= 0) return 0;
  return left < wait_ms ? static_cast<int>(left) : wait_ms;
}

bool Deadline::Passed() const { return !never_ && std::chrono::steady_clock::now() >= at_; }

Deadline TransferDeadline(std::uint64_t length, int wait_ms) {
  std::uint64_t rate = CurrentLimits().transfer_min_bytes_per_s;
  if (rate == 0) rate = 1;
  // With the default rate, 1048576 bytes and a wait of 75000 ms give 75000 + 64000 = 139000 ms.
  return Deadline::After(static_cast<std::int64_t>(wait_ms) + static_cast<std::int64_t>(length * 1000 / rate));
}

namespace {
Wait WaitFor(pf::Socket s, unsigned want, int timeout_ms) {
  pf::PollEntry e{s, want, 0};
  int n = pf::PollSockets(std::span(&e, 1), timeout_ms);
  if (n < 0) return Wait::kFailed;
  return n == 0 ? Wait::kTimedOut : Wait::kReady;
}
}  // namespace

Wait WaitReadable(pf::Socket s, int timeout_ms) { return WaitFor(s, pf::kReadable, timeout_ms); }
Wait WaitWritable(pf::Socket s, int timeout_ms) { return WaitFor(s, pf::kWritable, timeout_ms); }

Received ReceiveUpTo(pf::Socket s, std::span<std::uint8_t> buffer, int wait_ms, Deadline until) {
  Received r;
  while (static_cast<std::size_t>(r.bytes) < buffer.size()) {
    Wait w = WaitReadable(s, until.Clamp(wait_ms));
    if (w == Wait::kFailed) {
      r.wait_failed = true;
      break;
    }
    if (w == Wait::kTimedOut) {
      r.timed_out = true;
      break;
    }
    int n = pf::Receive(s, buffer.subspan(static_cast<std::size_t>(r.bytes)));
    if (n < 0) {
      // After some bytes have arrived a failure only shows as a short count.
      if (r.bytes == 0) r.error = pf::LastSocketError();
      break;
    }
    if (n == 0) break;
    r.bytes += n;
  }
  return r;
}

bool SendWithin(pf::Socket s, std::span<const std::uint8_t> data, int wait_ms, Deadline until) {
  // A blocking send would wait for all its bytes to fit, with no limit.
  if (!pf::SetNonBlocking(s, true)) return false;
  bool ok = true;
  std::size_t sent = 0;
  while (ok && sent < data.size()) {
    if (WaitWritable(s, until.Clamp(wait_ms)) != Wait::kReady) {
      ok = false;
      break;
    }
    int n = pf::Send(s, data.subspan(sent));
    // Room reported by the wait can be gone again, so this goes back to waiting.
    if (n < 0 && pf::LastSocketError() == pf::kWsaEWouldBlock) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  // Also done after a failure, since ReceiveUpTo relies on the wait and not on this mode.
  if (!pf::SetNonBlocking(s, false)) ok = false;
  return ok;
}

Limits& CurrentLimits() {
  static Limits limits;
  return limits;
}

}  // namespace plugins::zorv

namespace plugins::zorv {
std::string Dotted(std::uint32_t address) {
  // Network order puts the first part at the lowest address, whatever the host's byte order.
  const auto* b = reinterpret_cast<const std::uint8_t*>(&address);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buf;
}
std::uint32_t ParseDotted(const char* text) { return platform::ParseDottedAddress(text); }
}  // namespace plugins::zorv
