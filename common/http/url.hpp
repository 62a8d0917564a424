#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::http {

// Decodes %XX escapes, and '+' as a blank when `plusAsSpace` (query and form
// encoding). nullopt when an escape is malformed.
std::optional<std::string> PercentDecode(std::string_view text, bool plusAsSpace);

// The escaping of a query component: letters, digits and "-_.~" stay, a blank
// becomes '+', everything else %XX.
std::string QueryEscape(std::string_view text);

// Decoded name/value pairs of a query string in their order. Pairs separated
// by '&'; a pair without '=' has an empty value; a pair whose escapes are
// malformed or that holds ';' is dropped (as a browser-facing server must not
// guess where such a pair ends).
using QueryValues = std::vector<std::pair<std::string, std::string>>;
QueryValues ParseQuery(std::string_view raw);

// The shortest equivalent of a slash-separated path: no empty, "." or ".."
// segments (".." above the root is dropped); a rooted path stays rooted, an
// empty path gives ".".
std::string CleanPath(std::string_view path);

// `relative` joined under `absolute` and cleaned; an empty `relative` gives
// `absolute` unchanged, and a trailing slash of `relative` is kept.
std::string JoinPaths(std::string_view absolute, std::string_view relative);

}  // namespace common::http
