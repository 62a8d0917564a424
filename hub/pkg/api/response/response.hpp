#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hub::response {

struct I18n {
  // The values of the message's variables by name (key "variables").
  std::map<std::string, nlohmann::json> Variables;
};

// The JSON envelope {"code","message","data","i18n"} of a response object;
// "data" is left out while null, "i18n" while absent.
struct RespData {
  int Code = 0;
  std::string Message;
  nlohmann::json Data;
  std::optional<response::I18n> I18n;
};

class Obj;
// Changes an Obj before use.
using Option = std::function<void(Obj&)>;
Option OptMsg(std::string messageFormat);
Option OptHTTPCode(int httpCode);
Option OptVariables(std::vector<std::string> names);

// A structured answer: an HTTP status, a message format (fmt syntax) with the
// names of its values, and the envelope that is sent. A handler may write one
// with Context::JSON, or throw it: the engine's recovery layer answers a
// thrown Obj with its Status and its envelope.
class Obj : public RespData {
 public:
  Obj& Use(std::initializer_list<Option> options);
  int Status() const { return httpCode_; }
  const std::string& MessageFormat() const { return messageFormat_; }
  const std::vector<std::string>& Variables() const { return variables_; }

  // Sets Data; an empty Message becomes the message format.
  Obj& WithData(nlohmann::json value);
  // Fills the message format with the values. Without variable names the
  // format is taken unchanged; when there are as many values as names, I18n
  // pairs each name with its value.
  template <class... V>
  Obj& WithVar(V&&... values) {
    return WithVarList({nlohmann::json(std::forward<V>(values))...});
  }
  Obj& WithVarList(std::vector<nlohmann::json> values);
  // As WithData, returning the status and the object for Context::JSON.
  std::pair<int, const Obj&> H(nlohmann::json value);

  // The envelope as JSON text, members in the order code, message, data, i18n.
  std::string Marshal() const;
  std::string MarshalS() const { return Marshal(); }

 private:
  friend Obj NewResponse(int code, std::initializer_list<Option> options);
  friend Option OptMsg(std::string);
  friend Option OptHTTPCode(int);
  friend Option OptVariables(std::vector<std::string>);

  int httpCode_ = 500;
  std::string messageFormat_;
  std::vector<std::string> variables_;
};

// An object with HTTP status 500 and envelope code `code`, then the options
// applied in order.
Obj NewResponse(int code, std::initializer_list<Option> options = {});

// The predefined responses. They are constants: copy one and change the copy
// (`response::Obj r = response::InvalidInput; r.WithData(...)`), so that
// concurrent requests never share a changing object.
extern const Obj DeviceUnreachable;        // 211000001 "Device is unreachable." 500
extern const Obj NetworkTimeout;           // 211000002 "Network request timed out." 500
extern const Obj InvalidProtocolResponse;  // 212000001 "Invalid protocol response." 500
extern const Obj DeviceNotFound;           // 213000001 "Device not found." 500
extern const Obj Success;                  // 0 "Success." 200
extern const Obj SuccessAccepted;          // 0 "Success accepted." 202
extern const Obj InvalidInput;             // 100000001 "Invalid input." 400
extern const Obj InternalError;            // 100000002 "Internal error." 500
extern const Obj OperationNotSupported;    // 100000002 "Operation not supported: {}." 500, "operation"

}  // namespace hub::response
