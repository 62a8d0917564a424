/*
 * Turns exceptions from request handling into JSON answers and writes the request log. Recovery
 * and RequestLogger wrap the rest of the chain through Next(), while Admit runs a single check and
 * does its own answering and logging when that check throws. Recovery and Admit both hand the
 * exception in flight to RenderCurrent, which picks the answer by type. Unexpected exceptions also
 * leave a request dump and a stack in the log, with query tokens masked.
 */
#include "hub/runtime/api/middleware.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "hub/pkg/api/response/response.hpp"
#include "hub/runtime/api/context.hpp"
#include "hub/runtime/api/http_error.hpp"
#include "hub/runtime/api/log_format.hpp"

namespace hub::api {

namespace {

// `status` is the HTTP status and `code` goes into the body, and they may differ: a thrown text is
// sent as 417 with {"error":{"code":500,"message":...}}.
void RenderError(common::http::Context& raw, int status, int code, std::string_view message) {
  Context(raw).JSON(status, nlohmann::json{{"error", {{"code", code}, {"message", message}}}});
}

std::string Demangle(const char* name) {
  int status = 0;
  // The demangled name is allocated with malloc, so it is released with free and not delete.
  std::unique_ptr<char, decltype(&std::free)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                       &std::free);
  return status == 0 && readable ? readable.get() : name;
}

std::string CurrentExceptionType() {
  // Gives a type only while an exception is being handled, so this must be called from within a
  // catch block.
  const std::type_info* type = abi::__cxa_current_exception_type();
  return type ? Demangle(type->name()) : "unknown";
}

// The frames of the calling thread. C++ unwinds before a handler catches, so
// this is the stack of the recovery layer: it names the server thread and the
// chain the request ran through.
std::string Stack() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  // backtrace_symbols returns the array and its strings as one block, so a single free releases
  // everything. If it fails, the raw addresses are printed instead.
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (symbols) {
      out += symbols.get()[i];
    } else {
      out += fmt::format("{}", frames[i]);
    }
    out += '\n';
  }
  return out;
}

// The dump ends with an empty line, which sets `what` apart from the headers.
void LogFault(const logging::LoggerPtr& log, const common::http::Request& request, std::string_view what) {
  std::string message = "panic recovered:\n\n";
  message += DumpRequest(request);
  message += what;
  message += "\n\n";
  message += Stack();
  message += "\x1b[0m";
  log->Log(logging::Level::Error, message);
}

bool Masked(std::string_view name) {
  return common::http::EqualsIgnoreCase(name, "Authorization") ||
         common::http::EqualsIgnoreCase(name, "Cookie");
}

// A target with its query's tokens masked.
std::string MaskedTarget(std::string_view target) {
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  // Looks for '#' only after the '?', and keeps the fragment as it is: "/ws?token=abc#top" becomes
  // "/ws?token=*#top". There q is 3 and hash is 13, so the query is 13 - 3 - 1 = 9 characters
  // long.
  std::size_t hash = target.find('#', q);
  std::string out(target.substr(0, q + 1));
  out +=
      logformat::MaskQueryTokens(target.substr(q + 1, hash == std::string_view::npos ? hash : hash - q - 1));
  if (hash != std::string_view::npos) out += target.substr(hash);
  return out;
}

// The path and query an "[HTTP]" line shows, noted before the chain runs (a
// handler may rewrite the target).
std::string LoggedPath(const common::http::Request& request) {
  std::string path(request.path());
  if (std::string_view query = request.rawQuery(); !query.empty()) {
    path += '?';
    path += logformat::MaskQueryTokens(query);
  }
  return path;
}

// Answers the exception in flight as the recovery layer does.
void RenderCurrent(common::http::Context& raw, const logging::LoggerPtr& log) {
  try {
    // Rethrows to sort the exception by type, so this may be called only from within a catch
    // block; with no exception in flight a bare throw ends the process. The first matching handler
    // wins, which is why the specific types stand before std::exception.
    throw;
  } catch (const TextError& e) {
    RenderError(raw, 417, 500, e.Text());
  } catch (const std::string& text) {
    RenderError(raw, 417, 500, text);
  } catch (const char* text) {
    RenderError(raw, 417, 500, text ? text : "");
  } catch (const response::Obj& obj) {
    Context(raw).JSON(obj.Status(), obj);
  } catch (const HttpError& e) {
    RenderError(raw, e.Status(), e.Code(), e.Error());
  } catch (const std::exception& e) {
    // The details go to the log, and the client sees only "internal error".
    LogFault(log, raw.request(), e.what());
    Context(raw).JSON(500, nlohmann::json{{"message", "internal error"}});
  } catch (...) {
    LogFault(log, raw.request(), "exception of type " + CurrentExceptionType());
    Context(raw).JSON(500, nlohmann::json{{"message", "internal error"}});
  }
}

}  // namespace

std::string DumpRequest(const common::http::Request& request) {
  std::string out;
  out.reserve(256);
  out += request.methodName();
  out += ' ';
  out += MaskedTarget(request.target());
  // Versions are compared as numbers, 11 for HTTP/1.1; anything lower is shown as 1.0.
  out += request.version() >= 11 ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n";
  for (auto [name, value] : request.headers()) {
    out += name;
    out += ": ";
    if (Masked(name)) {
      out += '*';
    } else if (common::http::EqualsIgnoreCase(name, "X-Original-URI")) {
      out += MaskedTarget(value);  // the front server's copy of the client's target
    } else {
      out += value;
    }
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// Abort() is reached only after an exception was answered; a normal run returns before it.
common::http::HandlerFunc Recovery(logging::LoggerPtr log) {
  return [log = std::move(log)](common::http::Context& raw) {
    try {
      raw.Next();
      return;
    } catch (abi::__forced_unwind&) {
      throw;  // a thread being cancelled must keep unwinding
    } catch (...) {
      RenderCurrent(raw, log);
    }
    raw.Abort();
  };
}

// The line is written after Next() returns, so an exception passing through this layer would skip
// it. Recovery therefore has to run inside this layer for failed requests to be logged.
common::http::HandlerFunc RequestLogger(logging::LoggerPtr log) {
  return [log = std::move(log)](common::http::Context& raw) {
    // The steady clock measures the latency, so a change of the system time cannot distort it; the
    // system clock only gives the printed end time.
    auto start = std::chrono::steady_clock::now();
    std::string path = LoggedPath(raw.request());
    raw.Next();
    auto latency = std::chrono::steady_clock::now() - start;
    log->Log(logging::Level::Info,
             logformat::HTTPLine(std::chrono::system_clock::now(), raw.ResponseStatus(), latency,
                                 raw.ClientIP(), raw.request().methodName(), path));
  };
}

// Returns true without logging when the check passes. If it throws, the request is answered and
// aborted here, and both its "[API]" and "[HTTP]" lines are written before false is returned.
bool Admit(common::http::Context& raw, const logging::LoggerPtr& log,
           const std::function<void(Context&)>& check) {
  auto start = std::chrono::steady_clock::now();
  try {
    Context c(raw);
    check(c);
    return true;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    RenderCurrent(raw, log);
  }
  raw.Abort();
  const common::http::Request& request = raw.request();
  // APILine only pads its texts, so the path's control characters must be escaped first; HTTPLine
  // quotes the path itself.
  log->Log(logging::Level::Info,
           logformat::APILine(request.methodName(), logformat::EscapeControls(request.path())));
  auto latency = std::chrono::steady_clock::now() - start;
  log->Log(logging::Level::Info,
           logformat::HTTPLine(std::chrono::system_clock::now(), raw.ResponseStatus(), latency,
                               raw.ClientIP(), request.methodName(), LoggedPath(request)));
  return false;
}

}  // namespace hub::api
