/*
 * Turns numeric CoAP codes and message types into the words used in logs and error texts.
 * UnexpectedCode builds its message on CodeName, so an error and a log line name the same code
 * alike. The functions keep no state, and a number without a name still gives text instead of
 * failing.
 */
#include "lwm2m-server/internal/app/lwm2m/conn.hpp"

#include <string>

namespace lwm2m::app {

// Code 4.04 arrives as 4 * 32 + 4 = 132 and gives "NotFound"; 2.13 has no case here and keeps its
// number, as "Code(77)".
std::string CodeName(std::uint8_t code) {
  switch (code) {
    case 0: return "Empty";
    case 1: return "GET";
    case 2: return "POST";
    case 3: return "PUT";
    case 4: return "DELETE";
    case 65: return "Created";
    case 66: return "Deleted";
    case 67: return "Valid";
    case 68: return "Changed";
    case 69: return "Content";
    case 128: return "BadRequest";
    case 129: return "Unauthorized";
    case 130: return "BadOption";
    case 131: return "Forbidden";
    case 132: return "NotFound";
    case 133: return "MethodNotAllowed";
    case 134: return "NotAcceptable";
    case 140: return "PreconditionFailed";
    case 141: return "RequestEntityTooLarge";
    case 143: return "UnsupportedMediaType";
    case 157: return "TooManyRequests";
    case 160: return "InternalServerError";
    case 161: return "NotImplemented";
    case 162: return "BadGateway";
    case 163: return "ServiceUnavailable";
    case 164: return "GatewayTimeout";
    case 165: return "ProxyingNotSupported";
    default: return "Code(" + std::to_string(code) + ")";
  }
}

std::string UnexpectedCode(std::string_view what, std::string_view path, std::uint8_t code) {
  std::string text(what);
  text.append(": ").append(path).append(", unexpected response code: ").append(CodeName(code));
  return text;
}

// The four cases cover the two-bit type field of a CoAP header; an int outside 0 to 3, such as -1,
// gives "Unset".
std::string TypeName(int type) {
  switch (type) {
    case 0: return "Confirmable";
    case 1: return "NonConfirmable";
    case 2: return "Acknowledgement";
    case 3: return "Reset";
    default: return "Unset";
  }
}

}  // namespace lwm2m::app
