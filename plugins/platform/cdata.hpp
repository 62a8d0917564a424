#pragma once
// Device texts inside CDATA sections of the records the plug-ins hand to the
// desktop tool.
#include <cstddef>
#include <string>
#include <string_view>

namespace plugins::platform {

// The text as it is, except that "]]>", which would end the section, is
// split across two sections.
std::string CdataText(std::string_view text);
// The same for a fixed field that may lack its terminator.
std::string CdataText(const char* text, std::size_t field_size);

}  // namespace plugins::platform
