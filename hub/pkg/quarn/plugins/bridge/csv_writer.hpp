#pragma once

#include <span>
#include <string>
#include <string_view>

namespace hub::quarn::bridge {

// One CSV record ended by LF: fields separated by commas; a field is quoted,
// inner quotes doubled, when it holds a comma, a quote, CR or LF, begins with
// a white-space character, or is exactly "\." (which some readers take for an
// end of data).
void AppendCsvRecord(std::string& out, std::span<const std::string_view> fields);

}  // namespace hub::quarn::bridge
