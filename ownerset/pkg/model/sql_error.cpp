/*
 * Reduces a database exception to its bare message: it picks the library's own text where the type
 * allows, then cuts known prefixes from the front.
 */
#include "ownerset/pkg/model/sql_error.hpp"

#include <soci/soci.h>

#include <string_view>

namespace ownerset::model {

std::string SqlErrorText(const std::exception& error) {
  std::string text;
  if (auto* soci = dynamic_cast<const soci::soci_error*>(&error)) {
    text = soci->get_error_message();
  } else {
    text = error.what();
  }
  // "sqlite3_statement_backend::loadOne: <message>"
  if (text.starts_with("sqlite3_")) {
    // A text with no colon and blank after it stays whole.
    if (auto colon = text.find(": "); colon != std::string::npos) text.erase(0, colon + 2);
  }
  constexpr std::string_view kConnect = "Cannot establish connection to the database. ";
  if (text.starts_with(kConnect)) text.erase(0, kConnect.size());
  return text;
}

}  // namespace ownerset::model
