#pragma once

// What a handler throws to end its request. The engine's recovery layer, the
// outermost middleware, tells the thrown values apart in this order:
//
//   1. a bare text -- a TextError, a std::string or a C string: 417 with
//      {"error":{"code":500,"message":<text>}};
//   2. a response::Obj (hub/pkg/api/response): its Status, its envelope;
//   3. an HttpError (made by the HTTPError... functions of hub/pkg/server):
//      its Status with {"error":{"code":<Code>,"message":<Error>}};
//   4. anything else (std::exception, logging::PanicError, other types): 500
//      {"message":"internal error"}, with the request and a stack logged.

#include <exception>
#include <string>
#include <utility>

namespace hub::api {

class HttpError : public std::exception {
 public:
  // The code placed in the body.
  virtual int Code() const = 0;
  // The message text, sent to the client as it is.
  virtual const std::string& Error() const = 0;
  // The HTTP status of the answer.
  virtual int Status() const = 0;
  const char* what() const noexcept override { return Error().c_str(); }
};

// A bare text thrown by a handler.
class TextError : public std::exception {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  const std::string& Text() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

}  // namespace hub::api
