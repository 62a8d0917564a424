#pragma once

#include <exception>
#include <string>

namespace ownerset::model {

// The database's own words for a failed statement ("UNIQUE constraint failed:
// users.email"), without the access library's location prefix and query echo.
std::string SqlErrorText(const std::exception& error);

}  // namespace ownerset::model
