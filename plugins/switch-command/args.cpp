/*
 * Turns the text arguments of a command into the forms the rest of the plug-in uses, and loads the
 * wait and transfer limits. Device texts become a fixed-size record, and UTF-16 paths become
 * bounded UTF-8 strings. Settings are written through the reference from CurrentLimits, one
 * range-checked value at a time.
 */
#include "plugins/switch-command/args.hpp"

#include <cstdlib>
#include <cstring>

#include "plugins/switch-command/wire.hpp"

namespace plugins::zorv {

namespace {
// The system error numbers a conversion reports on the desktop.
constexpr int kErrorInsufficientBuffer = 122;
constexpr int kErrorNoUnicodeTranslation = 1113;
}  // namespace

// Base 0 lets the prefix choose the radix: "0x10" gives 16, "010" gives 8 and "10" gives 10. Text
// without a leading number gives 0.
std::uint32_t ParseHost(const char* text) {
  if (!text) return 0;
  return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 0));
}

void FillRecord(zorv_odsk_dev* r, const char* ip, const char* mac, const char* model, const char* host,
                const char* serial) {
  // The clearing also supplies the terminators, since the copies below stop one byte short of each
  // field. The source texts must not lie inside the record, or they would be erased here.
  std::memset(r, 0, sizeof *r);
  r->ip = ParseDotted(ip ? ip : "");
  if (mac) std::memcpy(r->mac, mac, strnlen(mac, sizeof r->mac - 1));
  if (model) std::memcpy(r->modelname, model, strnlen(model, sizeof r->modelname - 1));
  r->host = ParseHost(host);
  if (serial) r->serial = ParseSerial(serial);
}

bool Utf16ToPath(const std::uint16_t* text, long n, std::string* out, int* error) {
  out->clear();
  // A null text succeeds with an empty path and leaves error unset.
  if (!text) return true;
  auto put = [&](char32_t c) {
    if (c < 0x80) {
      *out += static_cast<char>(c);
    } else if (c < 0x800) {
      *out += static_cast<char>(0xc0 | (c >> 6));
      *out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      *out += static_cast<char>(0xe0 | (c >> 12));
      *out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      *out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      *out += static_cast<char>(0xf0 | (c >> 18));
      *out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      *out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      *out += static_cast<char>(0x80 | (c & 0x3f));
    }
  };
  for (long i = 0; n < 0 ? text[i] != 0 : i < n; ++i) {
    char32_t c = text[i];
    if (c >= 0xd800 && c < 0xdc00) {
      // With a count, the test on i + 1 prevents a read past the end. Without one, the terminating
      // zero is readable and fails the range test.
      bool paired = (n < 0 || i + 1 < n) && text[i + 1] >= 0xdc00 && text[i + 1] < 0xe000;
      if (!paired) {
        *error = kErrorNoUnicodeTranslation;
        out->clear();
        return false;
      }
      // For example, D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, which put writes as F0 9F
      // 98 80.
      c = 0x10000 + ((c - 0xd800) << 10) + (text[i + 1] - 0xdc00u);
      ++i;
    } else if (c >= 0xdc00 && c < 0xe000) {
      *error = kErrorNoUnicodeTranslation;
      out->clear();
      return false;
    }
    put(c);
    // Counts encoded bytes, not characters: 1023 pass and 1024 fail. The partial path is
    // discarded.
    if (out->size() > kPathMax) {
      *error = kErrorInsufficientBuffer;
      out->clear();
      return false;
    }
  }
  return true;
}

}  // namespace plugins::zorv

#include "plugins/platform/settings.hpp"
namespace plugins::zorv {
void LoadPluginSettings() {
  auto settings = platform::LoadSettings("ZORVCOMMAND_SETTINGS");
  if (!settings) {
    Log("settings: %s\n", settings.error().c_str());
    return;
  }
  Limits& l = CurrentLimits();
  // The current value is the fallback, so a missing key changes nothing. Values outside 0 to
  // 3600000 (one hour) are ignored without a message.
  auto ms = [&](const char* key, int& field) {
    std::int64_t v = settings->Int(key, field);
    if (v >= 0 && v <= 3600000) field = static_cast<int>(v);
  };
  ms("command_connect_ms", l.command_connect_ms);
  ms("command_reply_ms", l.command_reply_ms);
  ms("export_reply_ms", l.export_reply_ms);
  ms("save_reply_ms", l.save_reply_ms);
  ms("final_reply_ms", l.final_reply_ms);
  ms("info_connect_ms", l.info_connect_ms);
  ms("info_reply_ms", l.info_reply_ms);
  ms("fw_save_step_ms", l.fw_save_step_ms);
  ms("fw_save_join_ms", l.fw_save_join_ms);
  ms("network_reset_pause_ms", l.network_reset_pause_ms);
  ms("network_route_pause_ms", l.network_route_pause_ms);
  ms("info_total_ms", l.info_total_ms);
  std::int64_t rate = settings->Int("transfer_min_bytes_per_s", l.transfer_min_bytes_per_s);
  // Zero is rejected for the rate but accepted for the export cap below. Both must fit in 32 bits.
  if (rate > 0 && rate <= 0xffffffffLL) l.transfer_min_bytes_per_s = static_cast<std::uint32_t>(rate);
  std::int64_t cap = settings->Int("export_max_bytes", l.export_max_bytes);
  if (cap >= 0 && cap <= 0xffffffffLL) l.export_max_bytes = static_cast<std::uint32_t>(cap);
}
}  // namespace plugins::zorv
