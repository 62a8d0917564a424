// A small LwM2M device for tests and load runs: it connects to a server over
// CoAP/DTLS with a pre-shared key, registers, updates and de-registers when
// told to, and answers the server's requests on the objects it has.
//
//   lwm2m-sim --server 127.0.0.1:5688 --identity <id> --key <psk text>
//             --ep urn:imei:123456789012345 [--control FIFO] [--missing 27,6]
//             [--code /5/0/0=132] [--delay /3=3000] [--script register,update]
//             [--pack /3=<SenML JSON answered to a read>]
//
// Commands (from the control file, one a line, or --script): register,
// update, deregister, notify <text>, post <path> [<query>&<query>] (a
// Bootstrap-Request is "post bs ep=..."), close, quit. Every request the device
// receives is printed as one line:
//   REQ <method> <path> cf=<n|-> accept=<n|-> observe=<n|-> query=<a&b> size=<n> payload=<escaped>
// and every answer the device gets as
//   RESP <what> <code> location=<a/b>
#include <coap3/coap.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs a simulated device in one thread: main fills the settings, sets up the libcoap context,
// connects, and then alternates between network work and commands. Command turns a line into a
// request through Send, which notes the token in pendingWhat so that OnResponse and OnNack can
// name the request they report on. Requests from the server arrive in OnRequest, which prints them
// before it answers. The callbacks share their state through globals. The context owns the
// resources and must exist before Connect; after a close it is built anew.
struct Settings {
  std::string server = "127.0.0.1:5688";
  std::string identity;
  std::string key;
  std::string ep = "urn:imei:123456789012345";
  std::string control;
  std::string script;
  std::set<std::string> missing;             // object ids: "27"
  std::map<std::string, int> codes;          // path -> answer code (class*32+detail)
  std::map<std::string, int> delays;         // path -> milliseconds
  std::map<std::string, std::string> packs;  // path -> read answer
  std::string lifetime = "20";
};

Settings settings;
coap_context_t* ctx = nullptr;
// Null means that there is no connection: Send then drops its request, and "connect" may open a
// new session.
coap_session_t* session = nullptr;
// Holds the path from the last Register answer that carried one, without a leading slash. It
// survives a close, so a later Update goes to the same place.
std::string location;  // "rd/<id>"
std::map<std::string, std::string> values;  // written resources
std::string eventText = "boot";
// Belongs to the current context and is null when 20/0/4014 is left out with --missing.
coap_resource_t* eventResource = nullptr;
std::map<std::string, std::string> pendingWhat;  // token -> command

// The output stays on one line and can be read back: a line feed becomes \x0a, and the backslash
// is escaped too, so it cannot be taken for the start of an escape.
std::string Escape(const std::string& bytes) {
  std::string out;
  // Just the first 4096 bytes are shown, so the text may be shorter than the body; the size is
  // printed separately. The unsigned type keeps bytes from 0x80 up from turning negative in the
  // comparison and in %02x.
  for (unsigned char c : bytes.substr(0, 4096)) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

// A CoAP code holds the class in the upper three bits and the detail in the lower five: 132 gives
// 132 >> 5 = 4 and 132 & 31 = 4, printed as 4.04.
std::string CodeText(int code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d.%02d", code >> 5, code & 31);
  return buf;
}

void Print(const std::string& line) {
  std::printf("%s\n", line.c_str());
  // Output into a pipe or file is buffered in large pieces. Without the flush, a reader that waits
  // for a line would not see it in time.
  std::fflush(stdout);
}

// The context asks libcoap for single bodies, so a request sent in blocks arrives here whole. A
// message without a payload gives an empty string.
std::string Body(const coap_pdu_t* pdu) {
  size_t len = 0, offset = 0, total = 0;
  const uint8_t* data = nullptr;
  if (coap_get_data_large(pdu, &len, &data, &offset, &total) && data != nullptr) {
    return std::string(reinterpret_cast<const char*>(data), len);
  }
  return {};
}

// Takes the path without its leading slash. /3/0/9 read alone gives 86, while the whole object
// gives 87, so the two reads can be told apart. In /4, the name "4/0" makes the full path
// /4/0/4/0. A path that is not listed gets an empty pack.
std::string SenML(const std::string& object) {
  if (object == "1") return R"([{"bn":"/1/0/","n":"0","v":1},{"n":"1","v":300},{"n":"7","vs":"U"}])";
  if (object == "3" || object == "3/0")
    return R"([{"bn":"/3/0/","n":"0","vs":"Maker"},{"n":"1","vs":"M1"},{"n":"2","vs":"S1"},{"n":"9","v":87}])";
  if (object == "4") return R"([{"bn":"/4/0/","n":"0","v":0},{"n":"4/0","vs":"10.0.0.2"}])";
  if (object == "5") return R"([{"bn":"/5/0/","n":"3","v":0},{"n":"5","v":0}])";
  if (object == "6") return R"([{"bn":"/6/0/","n":"0","v":52.5},{"n":"1","v":13.25}])";
  if (object == "27") return R"([{"bn":"/27/0/","n":"0","vb":true}])";
  if (object == "3/0/9") return R"([{"bn":"/3/0/","n":"9","v":86}])";
  return "[]";
}

void OnRequest(coap_resource_t* resource, coap_session_t*, const coap_pdu_t* request, const coap_string_t*,
               coap_pdu_t* response) {
  std::string path = "/";
  coap_str_const_t* uri = coap_resource_get_uri_path(resource);
  // libcoap gives the path without a leading slash. It is added here because the keys of --code,
  // --delay and --pack are written with one.
  path += std::string(reinterpret_cast<const char*>(uri->s), uri->length);
  int code = coap_pdu_get_code(request);
  std::string cf = "-", accept = "-", observe = "-", query;
  coap_opt_iterator_t iter;
  coap_option_iterator_init(request, &iter, COAP_OPT_ALL);
  while (coap_opt_t* option = coap_option_next(&iter)) {
    std::string value(reinterpret_cast<const char*>(coap_opt_value(option)), coap_opt_length(option));
    // Each option is decoded both as text and as a number, and the checks below pick the form that
    // fits: the number for the format and Observe options, the text for queries.
    unsigned number = coap_decode_var_bytes(coap_opt_value(option), coap_opt_length(option));
    if (iter.number == COAP_OPTION_CONTENT_FORMAT) cf = std::to_string(number);
    if (iter.number == COAP_OPTION_ACCEPT) accept = std::to_string(number);
    if (iter.number == COAP_OPTION_OBSERVE) observe = std::to_string(number);
    if (iter.number == COAP_OPTION_URI_QUERY) query += (query.empty() ? "" : "&") + value;
  }
  std::string body = Body(request);
  static const char* kMethods[] = {"EMPTY", "GET", "POST", "PUT", "DELETE", "FETCH", "PATCH", "IPATCH"};
  std::string method = code >= 0 && code < 8 ? kMethods[code] : std::to_string(code);
  Print("REQ " + method + " " + path + " cf=" + cf + " accept=" + accept + " observe=" + observe + " query=" + query +
        " size=" + std::to_string(body.size()) + " payload=" + Escape(body));
  // The sleep holds up the whole program, including acknowledgements and commands. The REQ line is
  // out already, so a reader sees the request at its arrival.
  if (auto d = settings.delays.find(path); d != settings.delays.end()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(d->second));
  }
  // A forced code applies to whichever method is used on this path and is sent without a payload.
  // It comes before the method is looked at, so a PUT refused here is not stored.
  if (auto c = settings.codes.find(path); c != settings.codes.end()) {
    coap_pdu_set_code(response, static_cast<coap_pdu_code_t>(c->second));
    return;
  }
  uint8_t buf[4];
  // The choice runs from the Accept option to the resource: binary and link format win on any
  // path, then the event text, then a --pack answer, then the built-in values. A --pack for the
  // event log therefore has no effect.
  if (code == COAP_REQUEST_CODE_GET) {
    std::string payload;
    unsigned format = COAP_MEDIATYPE_APPLICATION_SENML_JSON;
    if (accept == "42") {
      payload = std::string("BIN\x00\x01\xff", 6);
      format = COAP_MEDIATYPE_APPLICATION_OCTET_STREAM;
    } else if (accept == "40") {
      payload = "<" + path + ">,<" + path + "/0>";
      format = COAP_MEDIATYPE_APPLICATION_LINK_FORMAT;
    } else if (resource == eventResource) {
      payload = eventText;
      format = COAP_MEDIATYPE_TEXT_PLAIN;
    } else if (auto p = settings.packs.find(path); p != settings.packs.end()) {
      payload = p->second;
    } else {
      payload = SenML(path.substr(1));
    }
    coap_pdu_set_code(response, COAP_RESPONSE_CODE_CONTENT);
    // The order is fixed by the message layout: code, then options, then payload. The encoder uses
    // as few bytes as it can, so 110 takes one of the four in buf.
    coap_add_option(response, COAP_OPTION_CONTENT_FORMAT, coap_encode_var_safe(buf, sizeof buf, format), buf);
    coap_add_data(response, payload.size(), reinterpret_cast<const uint8_t*>(payload.data()));
    return;
  }
  if (code == COAP_REQUEST_CODE_PUT || code == COAP_REQUEST_CODE_POST) {
    values[path] = body;
    coap_pdu_set_code(response, COAP_RESPONSE_CODE_CHANGED);
    return;
  }
  if (code == COAP_REQUEST_CODE_DELETE) {
    coap_pdu_set_code(response, COAP_RESPONSE_CODE_DELETED);
    return;
  }
  coap_pdu_set_code(response, COAP_RESPONSE_CODE_NOT_ALLOWED);
}

// A resource can be left out by its object or by its full path: --missing 3 drops 3, 3/0 and
// 3/0/4, while --missing 3/0/4 drops just that one. libcoap itself answers not found for what is
// left out, so no REQ line appears for it.
void AddResource(const std::string& path, bool observable = false) {
  std::string object = path.substr(0, path.find('/'));
  if (settings.missing.contains(object) || settings.missing.contains(path)) return;
  // The flag hands the path string over to the resource, which frees it together with itself.
  coap_resource_t* r =
      coap_resource_init(coap_new_str_const(reinterpret_cast<const uint8_t*>(path.data()), path.size()),
                         COAP_RESOURCE_FLAGS_RELEASE_URI);
  for (coap_request_t m : {COAP_REQUEST_GET, COAP_REQUEST_POST, COAP_REQUEST_PUT, COAP_REQUEST_DELETE}) {
    coap_register_handler(r, m, OnRequest);
  }
  if (observable) coap_resource_set_get_observable(r, 1);
  coap_add_resource(ctx, r);
  if (path == "20/0/4014") eventResource = r;
}

coap_response_t OnResponse(coap_session_t*, const coap_pdu_t* sent, const coap_pdu_t* received, const coap_mid_t) {
  // The answer carries the token of its request, so either message gives the same key. The
  // received one is used when libcoap has no sent message to hand over.
  coap_bin_const_t token = coap_pdu_get_token(sent != nullptr ? sent : received);
  std::string key(reinterpret_cast<const char*>(token.s), token.length);
  // The count comes first because the [] operator would add an empty entry for an unknown token.
  std::string what = pendingWhat.count(key) ? pendingWhat[key] : "?";
  int code = coap_pdu_get_code(received);
  std::string loc;
  coap_opt_iterator_t iter;
  coap_option_iterator_init(received, &iter, COAP_OPT_ALL);
  while (coap_opt_t* option = coap_option_next(&iter)) {
    // The location arrives as one option per segment: "rd" and the id are joined to "rd/<id>".
    if (iter.number == COAP_OPTION_LOCATION_PATH) {
      loc += (loc.empty() ? "" : "/") +
             std::string(reinterpret_cast<const char*>(coap_opt_value(option)), coap_opt_length(option));
    }
  }
  // An answer without a location, such as a refused Register, leaves the earlier one in place.
  if (what == "register" && !loc.empty()) location = loc;
  Print("RESP " + what + " " + CodeText(code) + " location=" + loc);
  return COAP_RESPONSE_OK;
}

// Called when a request gets no proper answer, for example after the last retransmission or a
// reset. It uses the same token table as OnResponse.
void OnNack(coap_session_t*, const coap_pdu_t* sent, const coap_nack_reason_t reason, const coap_mid_t) {
  std::string what = "?";
  if (sent != nullptr) {
    coap_bin_const_t token = coap_pdu_get_token(sent);
    std::string key(reinterpret_cast<const char*>(token.s), token.length);
    if (pendingWhat.count(key)) what = pendingWhat[key];
  }
  Print("NACK " + what + " " + std::to_string(static_cast<int>(reason)));
}

int OnEvent(coap_session_t*, const coap_event_t event) {
  if (event == COAP_EVENT_DTLS_CONNECTED) Print("EVENT connected");
  if (event == COAP_EVENT_DTLS_CLOSED) Print("EVENT closed");
  if (event == COAP_EVENT_DTLS_ERROR) Print("EVENT dtls-error");
  return 0;
}

void Send(const std::string& what, coap_pdu_code_t code, const std::string& path, std::vector<std::string> queries) {
  if (session == nullptr) return;
  coap_pdu_t* pdu = coap_pdu_init(COAP_MESSAGE_CON, code, coap_new_message_id(session), coap_session_max_pdu_size(session));
  uint8_t token[8];
  size_t len = 0;
  coap_session_new_token(session, &len, token);
  coap_add_token(pdu, len, token);
  // The name is stored before the request is sent, so that the answer can be matched whenever it
  // comes.
  pendingWhat[std::string(reinterpret_cast<const char*>(token), len)] = what;
  coap_optlist_t* options = nullptr;
  std::stringstream parts(path);
  std::string segment;
  while (std::getline(parts, segment, '/')) {
    // A leading or doubled slash gives empty pieces: "/rd" splits into "" and "rd". Sent as they
    // are, they would be extra path segments.
    if (segment.empty()) continue;
    coap_insert_optlist(&options, coap_new_optlist(COAP_OPTION_URI_PATH, segment.size(),
                                                   reinterpret_cast<const uint8_t*>(segment.data())));
  }
  for (const auto& q : queries) {
    coap_insert_optlist(&options,
                        coap_new_optlist(COAP_OPTION_URI_QUERY, q.size(), reinterpret_cast<const uint8_t*>(q.data())));
  }
  // CoAP needs its options in ascending order, which this call takes care of. The message then has
  // its own copy, and the list can be freed.
  coap_add_optlist_pdu(pdu, &options);
  coap_delete_optlist(options);
  if (what == "register") {
    // The list of objects is fixed and does not change with --missing.
    std::string links = "</1/0>,</3/0>,</4/0>,</5/0>,</6/0>,</20/0>,</27/0>";
    coap_add_data(pdu, links.size(), reinterpret_cast<const uint8_t*>(links.data()));
  }
  // libcoap takes over the message here, even if sending fails, so it must not be used or freed
  // afterwards.
  coap_send(session, pdu);
}

bool Connect() {
  std::string host = settings.server.substr(0, settings.server.rfind(':'));
  std::string port = settings.server.substr(settings.server.rfind(':') + 1);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return false;
  coap_address_t dst;
  coap_address_init(&dst);
  dst.size = res->ai_addrlen;
  // The address is copied before the list from getaddrinfo is freed; only the first result is
  // used.
  std::memcpy(&dst.addr, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  coap_dtls_cpsk_t cpsk;
  // Clearing the struct leaves the callbacks that are not set as null, and the version tells
  // libcoap which layout it is given.
  std::memset(&cpsk, 0, sizeof cpsk);
  cpsk.version = COAP_DTLS_CPSK_SETUP_VERSION;
  cpsk.psk_info.identity.s = reinterpret_cast<const uint8_t*>(settings.identity.data());
  cpsk.psk_info.identity.length = settings.identity.size();
  cpsk.psk_info.key.s = reinterpret_cast<const uint8_t*>(settings.key.data());
  cpsk.psk_info.key.length = settings.key.size();
  // The session is returned before the handshake has finished. Success here means that it could be
  // started; the outcome is printed by OnEvent.
  session = coap_new_client_session_psk2(ctx, nullptr, &dst, COAP_PROTO_DTLS, &cpsk);
  return session != nullptr;
}

void SetupContext();

// Splits at the first space, so "notify a b" has the text "a b". Unknown words are ignored, and
// "quit" is handled by the caller.
void Command(const std::string& line) {
  if (line.empty()) return;
  std::string word = line.substr(0, line.find(' '));
  std::string rest = line.size() > word.size() ? line.substr(word.size() + 1) : "";
  if (word == "register") {
    Send("register", COAP_REQUEST_CODE_POST, "rd", {"ep=" + settings.ep, "lt=" + settings.lifetime, "b=U"});
  } else if (word == "register-noep") {
    Send("register", COAP_REQUEST_CODE_POST, "rd", {"lt=" + settings.lifetime, "b=U"});
  } else if (word == "update") {
    Send("update", COAP_REQUEST_CODE_POST, location.empty() ? "rd/unknown" : location, {});
  } else if (word == "post") {
    // For example, "post bs ep=x&lt=5" gives the target "bs" and the queries "ep=x" and "lt=5".
    std::string target = rest.substr(0, rest.find(' '));
    std::vector<std::string> queries;
    if (rest.size() > target.size()) {
      std::stringstream parts(rest.substr(target.size() + 1));
      std::string q;
      while (std::getline(parts, q, '&')) queries.push_back(q);
    }
    Send("post", COAP_REQUEST_CODE_POST, target, queries);
  } else if (word == "deregister") {
    Send("deregister", COAP_REQUEST_CODE_DELETE, location, {});
  } else if (word == "notify") {
    // The text has to be set first: to build the notification, libcoap calls the GET handler
    // again, and that is where eventText is read.
    eventText = rest;
    if (eventResource != nullptr) coap_resource_notify_observers(eventResource, nullptr);
  } else if (word == "close") {
    if (session != nullptr) {
      // An observed session is held by its observer: freeing the whole
      // context is what closes it (with a DTLS close_notify).
      coap_free_context(ctx);
      // The session went away with its context, so the pointer must be cleared before anything
      // uses it. The new context has no connection until "connect".
      session = nullptr;
      SetupContext();
      Print("CLOSED");
    }
  } else if (word == "connect") {
    if (session == nullptr) Connect();
  }
}

void SetupContext() {
  ctx = coap_new_context(nullptr);
  // The old pointer belongs to a context that may be gone, and AddResource sets a new one only if
  // the resource is not left out.
  eventResource = nullptr;
  coap_context_set_block_mode(ctx, COAP_BLOCK_USE_LIBCOAP | COAP_BLOCK_SINGLE_BODY);
  coap_register_response_handler(ctx, OnResponse);
  coap_register_nack_handler(ctx, OnNack);
  coap_register_event_handler(ctx, OnEvent);
  // libcoap matches the whole path, so 3, 3/0 and 3/0/4 each need an entry of their own.
  for (const char* path : {"1", "3", "4", "5", "6", "27", "1/0/1", "1/0/4", "3/0/4", "3/0/9", "5/0/0", "5/0/1",
                           "5/0/2", "19/0/0/0", "0", "0/0", "0/1", "1/0", "3/0", "21", "bs"}) {
    AddResource(path);
  }
  AddResource("3/0/13", true);
  AddResource("20/0/4014", true);
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments are taken in pairs; a last flag without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--server") settings.server = value;
    else if (flag == "--identity") settings.identity = value;
    else if (flag == "--key") settings.key = value;
    else if (flag == "--ep") settings.ep = value;
    else if (flag == "--control") settings.control = value;
    else if (flag == "--script") settings.script = value;
    else if (flag == "--lifetime") settings.lifetime = value;
    else if (flag == "--missing") {
      std::stringstream parts(value);
      std::string item;
      while (std::getline(parts, item, ',')) settings.missing.insert(item);
    } else if (flag == "--pack") {
      // The split is at the first '=', so the JSON after it may contain more of them.
      auto eq = value.find('=');
      if (eq != std::string::npos) settings.packs[value.substr(0, eq)] = value.substr(eq + 1);
    } else if (flag == "--code" || flag == "--delay") {
      auto eq = value.find('=');
      if (eq == std::string::npos) continue;
      (flag == "--code" ? settings.codes : settings.delays)[value.substr(0, eq)] = std::stoi(value.substr(eq + 1));
    }
  }
  coap_startup();
  coap_set_log_level(LOG_EMERG);
  coap_dtls_set_log_level(LOG_EMERG);
  SetupContext();
  if (!Connect()) {
    Print("CONNECT-FAILED");
    return 2;
  }
  std::vector<std::string> script;
  {
    std::stringstream parts(settings.script);
    std::string item;
    while (std::getline(parts, item, ',')) script.push_back(item);
  }
  int control = -1;
  // Without O_NONBLOCK, opening a FIFO would wait for a writer, and each read would stop the
  // network work.
  if (!settings.control.empty()) control = ::open(settings.control.c_str(), O_RDONLY | O_NONBLOCK);
  std::string buffered;
  std::size_t next = 0;
  // Script times count from here: the first step is due after 200 ms, the second after 400 ms.
  auto start = std::chrono::steady_clock::now();
  bool quit = false;
  while (!quit) {
    // Waits up to 20 ms for network traffic, which also keeps the loop from spinning.
    // Retransmissions and time-outs are handled in this call.
    coap_io_process(ctx, 20);
    // Script steps run one per 200 ms once connected, so that each answer
    // comes before the next step.
    if (next < script.size() && std::chrono::steady_clock::now() - start > std::chrono::milliseconds(200 * (next + 1))) {
      if (script[next] == "quit") quit = true;
      else Command(script[next]);
      ++next;
    }
    if (control >= 0) {
      char buf[512];
      ssize_t n = ::read(control, buf, sizeof buf);
      // A read may end in the middle of a line: "upd" stays in the buffer until "ate" and a line
      // feed arrive. No data and no writer both leave the buffer as it is.
      if (n > 0) buffered.append(buf, static_cast<size_t>(n));
      std::size_t nl;
      while ((nl = buffered.find('\n')) != std::string::npos) {
        std::string line = buffered.substr(0, nl);
        buffered.erase(0, nl + 1);
        if (line == "quit") quit = true;
        else Command(line);
      }
    }
  }
  // The session is released before the context that holds it; after a close there is none left to
  // release.
  if (session != nullptr) coap_session_release(session);
  coap_free_context(ctx);
  coap_cleanup();
  return 0;
}
