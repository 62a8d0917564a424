#pragma once
// Device texts inside the CDATA sections of the plug-ins' XML records.
#include <cstddef>
#include <string>

namespace plugins::platform {

// The text of a field (at most `field_size` bytes, up to its terminator) for
// a CDATA section: as it is, except that "]]>", which would end the section
// and let a device add elements, is split across two sections.
std::string CdataText(const char* text, std::size_t field_size);

}  // namespace plugins::platform
