// Load tool for CoAP servers over DTLS with a pre-shared key, on libcoap:
// full TLS_PSK_WITH_AES_128_CCM_8 handshakes per second, then LwM2M Register
// round trips per second on established connections.
//
//   lwm2m-load --server 127.0.0.1:5688 --identity <id> --key <psk text>
//              [--handshakes 2000] [--concurrency 32] [--seconds 10]
//
// Prints "handshakes/s <n>" and "register/s <n>" (any answer counts as a
// round trip; the count of each answer code follows).
#include <coap3/coap.h>
#include <dlfcn.h>
#include <netdb.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

// The client offers only the suite LwM2M devices use, so that every server
// under load negotiates the same one (libcoap sets a wide list of its own).
extern "C" int SSL_CTX_set_cipher_list(SSL_CTX* ctx, const char* list) {
  using Func = int (*)(SSL_CTX*, const char*);
  // RTLD_NEXT looks past this definition to the next one in load order, the OpenSSL function
  // itself. A plain call by name would come back here and recurse. The static makes the lookup
  // happen once.
  static Func real = reinterpret_cast<Func>(dlsym(RTLD_NEXT, "SSL_CTX_set_cipher_list"));
  // 0 is the failure value of the real function, so the caller sees an ordinary error.
  if (real == nullptr) return 0;
  const SSL_METHOD* method = ctx == nullptr ? nullptr : SSL_CTX_get_ssl_method(ctx);
  // OpenSSL returns the same static table from each of these method functions, so comparing
  // pointers identifies a DTLS context. Contexts with other methods get the caller's list
  // unchanged.
  bool dtls = method == DTLS_method() || method == DTLS_client_method();
  return real(ctx, dtls ? "PSK-AES128-CCM8" : list);
}

namespace {

using Clock = std::chrono::steady_clock;

std::string server = "127.0.0.1:5688", identity, key;
long handshakes = 2000, concurrency = 32, seconds = 10;

coap_context_t* ctx = nullptr;
coap_address_t dst;
// Sessions start in connecting, and OnEvent moves them to connected on success or to toRelease on
// failure. The last two hold sessions whose release has to wait until the event callback has
// returned.
std::set<coap_session_t*> connecting, connected, toRelease;
long done = 0, failed = 0, responses = 0;
std::map<int, long> codes;
bool counting = false;

// The setup structure points into the global identity and key strings rather than holding its own
// text. The caller owns the returned reference and must release it; null means that no session
// could be made.
coap_session_t* NewSession() {
  coap_dtls_cpsk_t cpsk;
  std::memset(&cpsk, 0, sizeof cpsk);
  cpsk.version = COAP_DTLS_CPSK_SETUP_VERSION;
  cpsk.psk_info.identity.s = reinterpret_cast<const uint8_t*>(identity.data());
  cpsk.psk_info.identity.length = identity.size();
  cpsk.psk_info.key.s = reinterpret_cast<const uint8_t*>(key.data());
  cpsk.psk_info.key.length = key.size();
  return coap_new_client_session_psk2(ctx, nullptr, &dst, COAP_PROTO_DTLS, &cpsk);
}

// The token goes in before the options because CoAP places it directly after the header. Options
// are gathered in a list first, since the wire format stores differences between option numbers
// and needs them in ascending order; coap_add_optlist_pdu sorts them. coap_send takes over the
// PDU, so it is not freed here, while the list is.
void SendRegister(coap_session_t* session) {
  coap_pdu_t* pdu = coap_pdu_init(COAP_MESSAGE_CON, COAP_REQUEST_CODE_POST, coap_new_message_id(session),
                                  coap_session_max_pdu_size(session));
  uint8_t token[8];
  size_t len = 0;
  coap_session_new_token(session, &len, token);
  coap_add_token(pdu, len, token);
  coap_optlist_t* options = nullptr;
  coap_insert_optlist(&options, coap_new_optlist(COAP_OPTION_URI_PATH, 2, reinterpret_cast<const uint8_t*>("rd")));
  // CoAP carries each query argument as a separate Uri-Query option, with no "&" between them.
  for (const char* q : {"ep=urn:imei:123456789012345", "lt=300", "b=U"}) {
    coap_insert_optlist(&options, coap_new_optlist(COAP_OPTION_URI_QUERY, std::strlen(q),
                                                   reinterpret_cast<const uint8_t*>(q)));
  }
  coap_add_optlist_pdu(pdu, &options);
  coap_delete_optlist(options);
  coap_send(session, pdu);
}

// The result of erase decides whether an event counts. An error followed by a close for the same
// session adds one failure, and the close of a session that had already connected adds none.
int OnEvent(coap_session_t* session, const coap_event_t event) {
  if (event == COAP_EVENT_DTLS_CONNECTED && connecting.erase(session)) {
    ++done;
    connected.insert(session);
  } else if ((event == COAP_EVENT_DTLS_ERROR || event == COAP_EVENT_DTLS_CLOSED) && connecting.erase(session)) {
    ++failed;
    toRelease.insert(session);
  }
  return 0;
}

// Sending the next request from here keeps each session at one outstanding request, so 32 sessions
// with 4 ms round trips yield about 8000 per second. The chain also runs during warm-up, when
// counting is off.
coap_response_t OnResponse(coap_session_t* session, const coap_pdu_t*, const coap_pdu_t* received, const coap_mid_t) {
  if (counting) {
    ++responses;
    ++codes[coap_pdu_get_code(received)];
  }
  SendRegister(session);
  return COAP_RESPONSE_OK;
}

// libcoap calls OnEvent and OnResponse from inside this call, on the same thread, so the shared
// sets and counters need no lock.
void Pump(int ms) { coap_io_process(ctx, ms); }

}  // namespace

int main(int argc, char** argv) {
  // Arguments are read in pairs: an unknown flag is skipped along with its value, and a last flag
  // without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--server") server = value;
    else if (flag == "--identity") identity = value;
    else if (flag == "--key") key = value;
    else if (flag == "--handshakes") handshakes = std::stol(value);
    else if (flag == "--concurrency") concurrency = std::stol(value);
    else if (flag == "--seconds") seconds = std::stol(value);
  }
  coap_startup();
  coap_set_log_level(LOG_EMERG);
  coap_dtls_set_log_level(LOG_EMERG);
  ctx = coap_new_context(nullptr);
  coap_register_event_handler(ctx, OnEvent);
  coap_register_response_handler(ctx, OnResponse);
  std::string host = server.substr(0, server.rfind(':')), port = server.substr(server.rfind(':') + 1);
  addrinfo hints{};
  // Asking for datagram sockets avoids repeated entries for other socket types. The first address
  // returned is the one used.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return 2;
  coap_address_init(&dst);
  dst.size = res->ai_addrlen;
  std::memcpy(&dst.addr, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);

  // Handshakes: `concurrency` in flight, each connection closed once up.
  long started = 0;
  auto start = Clock::now();
  // With the default of 10 seconds this stops the phase after about 30 s, even if the server never
  // answers.
  auto limit = start + std::chrono::seconds(seconds * 3);
  while (done + failed < handshakes && Clock::now() < limit) {
    while (static_cast<long>(connecting.size()) < concurrency && started < handshakes) {
      if (coap_session_t* s = NewSession()) {
        connecting.insert(s);
        ++started;
      } else {
        // A session that could not be created counts as both started and failed; otherwise done +
        // failed could not reach handshakes and the loop would run to its time limit.
        ++failed;
        ++started;
      }
    }
    Pump(1);
    // Sessions are released here, after Pump returns, because libcoap is still working with a
    // session while OnEvent runs for it.
    for (coap_session_t* s : connected) coap_session_release(s);
    connected.clear();
    for (coap_session_t* s : toRelease) coap_session_release(s);
    toRelease.clear();
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  // Handshakes still in flight at the time limit appear in neither count.
  std::printf("handshakes %ld failed %ld in %.2f s: handshakes/s %.0f\n", done, failed, elapsed, done / elapsed);
  for (coap_session_t* s : connecting) coap_session_release(s);
  connecting.clear();

  // Register round trips on `concurrency` established connections.
  std::vector<coap_session_t*> sessions;
  for (long i = 0; i < concurrency; ++i) {
    coap_session_t* s = NewSession();
    if (s == nullptr) continue;
    connecting.insert(s);
    sessions.push_back(s);
  }
  auto ready = Clock::now() + std::chrono::seconds(10);
  while (!connecting.empty() && Clock::now() < ready) Pump(5);
  // OnEvent has put these sessions into connected too, but the vector owns them now, so the set is
  // emptied without releasing them.
  connected.clear();
  // One request per session starts the chain, and OnResponse sends the ones that follow.
  for (coap_session_t* s : sessions) SendRegister(s);
  // A short warm-up, then the measured run.
  auto warm = Clock::now() + std::chrono::milliseconds(500);
  while (Clock::now() < warm) Pump(1);
  counting = true;
  start = Clock::now();
  auto end = start + std::chrono::seconds(seconds);
  while (Clock::now() < end) Pump(1);
  counting = false;
  elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("register %ld in %.2f s: register/s %.0f (answers:", responses, elapsed, responses / elapsed);
  // A CoAP code holds its class in the top three bits and its detail in the lower five: 65 gives
  // 65 >> 5 = 2 and 65 & 31 = 1, printed as 2.01.
  for (auto [code, n] : codes) std::printf(" %d.%02d=%ld", code >> 5, code & 31, n);
  std::printf(")\n");
  // The sessions belong to the context, so their references are given back before it is freed.
  for (coap_session_t* s : sessions) coap_session_release(s);
  coap_free_context(ctx);
  coap_cleanup();
  return 0;
}
