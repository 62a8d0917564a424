#pragma once

#include <string>
#include <string_view>

namespace hub::common {

// Brings a firmware version to three dotted parts: the text before the first
// blank, in upper case, keeps a leading "V" as prefix, gets missing parts as
// "0" and loses parts after the third ("v1.2 build 7" gives "V1.2.0").
std::string VersionPadding(std::string_view version);

}  // namespace hub::common
