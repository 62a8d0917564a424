/*
 * Turns the text of a list request into the checked filter, paging and order that the event log's
 * queries take. GetCriteria reads each query parameter in turn, with Split, Trim and ParseInt
 * breaking up the comma-separated lists. A limit, offset or severity it cannot accept ends the
 * request with 400, while a list item that is not a number is dropped. The paging cookie ties the
 * pages together: the page at offset 0 writes it and the later pages read it back.
 */
#include "hub/runtime/eventlog/criteria.hpp"

#include <charconv>

#include "hub/pkg/server/errors.hpp"
#include "hub/runtime/database/value.hpp"

namespace hub::eventlog {

namespace {

std::string_view Trim(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The pieces are views into `s` and live no longer than its text. Empty pieces are kept, so "a,,b"
// gives "a", "" and "b".
std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    auto comma = s.find(',');
    out.push_back(s.substr(0, comma));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

// A decimal integer with an optional sign, all of the text.
template <typename T>
std::optional<T> ParseInt(std::string_view s) {
  // from_chars takes a leading minus but no plus, so the plus is removed first. Text after the
  // digits or a value too large for T gives nullopt, as "12x" does.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return value;
}

std::vector<int64_t> Integers(std::string_view text) {
  std::vector<int64_t> out;
  for (auto item : Split(text)) {
    if (auto v = ParseInt<int64_t>(Trim(item))) out.push_back(*v);
  }
  return out;
}

std::vector<std::string> Texts(std::string_view text) {
  std::vector<std::string> out;
  for (auto item : Split(text)) out.emplace_back(Trim(item));
  return out;
}

}  // namespace

std::string FormatRFC3339Local(events::TimePoint t) {
  return events::FormatRFC3339Nano(t, true);
}

events::Criteria GetCriteria(api::Context& c, const Clock& now) {
  events::Criteria criteria;
  auto limit = ParseInt<int64_t>(c.DefaultQuery("limit", "100"));
  // This call must not return, as *limit is read right after it. A limit of 0 passes both checks.
  if (!limit) server::HTTPErrorBadRequest("Could not parse limit");
  if (*limit < 0) server::HTTPErrorBadRequest("Limit is not positive");
  criteria.Limit = *limit;
  auto offset = ParseInt<int32_t>(c.DefaultQuery("offset", "0"));
  if (!offset) server::HTTPErrorBadRequest("Could not parse offset");
  if (*offset < 0) server::HTTPErrorBadRequest("Offset is not positive");
  criteria.Offset = *offset;

  // A later page that comes without the cookie gets no time bound at all.
  if (criteria.Offset == 0) {
    c.SetCookie("queryCreatedAfter", FormatRFC3339Local(now()), 3600, "/", c.GetHeader("X-Host"), false,
                true);
  } else if (auto cookie = c.Cookie("queryCreatedAfter")) {
    auto bound = database::ParseTime(*cookie);
    // Not a time: the zero time, before every stored event.
    criteria.CreatedAfter = bound ? *bound : events::TimePoint::min();
  }

  if (auto v = c.GetQuery("categories"); v && !v->empty()) criteria.Categories = Integers(*v);
  if (auto v = c.GetQuery("names"); v && !v->empty()) criteria.Names = Integers(*v);
  if (auto v = c.GetQuery("severities"); v && !v->empty()) {
    // Unlike the other lists these items are not trimmed, so a space after a comma makes the
    // severity invalid.
    for (auto item : Split(*v)) {
      if (item != events::kSeverityWarning && item != events::kSeverityCritical &&
          item != events::kSeverityInform) {
        server::HTTPErrorBadRequest("Invalid log severity '{}'", item);
      }
      criteria.Severities.emplace_back(item);
    }
  }
  if (auto v = c.GetQuery("sources"); v && !v->empty()) criteria.Sources = Texts(*v);
  if (auto v = c.GetQuery("messages"); v && !v->empty()) criteria.Messages = Texts(*v);
  criteria.CurrentUser = c.GetString("users");
  if (auto admin = c.Raw().GetAs<bool>("isAdmin")) criteria.IsAdmin = *admin;
  // Another value leaves OrderBy as it was, and the query then sorts by timestamp.
  if (auto order = c.GetQuery("order");
      order && (*order == "id" || *order == "name" || *order == "category" || *order == "severity")) {
    criteria.OrderBy = std::string(*order);
  }
  // Anything but exactly "asc", a missing parameter included, sorts descending.
  criteria.Descending = c.GetQuery("sort") != std::optional<std::string_view>("asc");
  return criteria;
}

}  // namespace hub::eventlog
