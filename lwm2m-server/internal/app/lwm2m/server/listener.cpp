#include "lwm2m-server/internal/app/lwm2m/server/listener.hpp"

#include <coap3/coap.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <netdb.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace lwm2m::server {
namespace {
// TLS_PSK_WITH_AES_128_CCM_8 is the one suite devices may use.
constexpr unsigned long kCCM8 = 0x0300C0A8;
constexpr const char* kCCM8Name = "PSK-AES128-CCM8";
std::atomic<bool> pinDTLSSuite{false};
}  // namespace
}  // namespace lwm2m::server

// libcoap 4.3.1 sets its own cipher list on the OpenSSL context it makes for
// DTLS and offers no setting for it (nor for session resumption, which is
// turned off here); this program's DTLS contexts get the one suite instead, so that a device offering several suites is answered with
// CCM-8 rather than refused. Contexts for TLS over TCP (libcurl's) keep what
// they ask for.
extern "C" int SSL_CTX_set_cipher_list(SSL_CTX* ctx, const char* list) {
  using Func = int (*)(SSL_CTX*, const char*);
  static Func real = reinterpret_cast<Func>(dlsym(RTLD_NEXT, "SSL_CTX_set_cipher_list"));
  if (real == nullptr) return 0;
  const SSL_METHOD* method = ctx == nullptr ? nullptr : SSL_CTX_get_ssl_method(ctx);
  bool dtls = method == DTLS_method() || method == DTLS_server_method() || method == DTLS_client_method();
  if (dtls && lwm2m::server::pinDTLSSuite.load()) {
    // Every handshake goes through the key lookup: a resumed session would
    // skip it, come without an identity, and let a deleted device back in.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    return real(ctx, lwm2m::server::kCCM8Name);
  }
  return real(ctx, list);
}

namespace lwm2m::server {

namespace {

std::once_flag coapStartup;

std::string AddressText(const coap_address_t* address) {
  if (address == nullptr) return {};
  char host[NI_MAXHOST] = {0};
  char serv[NI_MAXSERV] = {0};
  if (getnameinfo(&address->addr.sa, address->size, host, sizeof host, serv, sizeof serv,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return {};
  }
  std::string h = host;
  if (h.starts_with("::ffff:") && h.find('.') != std::string::npos) h = h.substr(7);
  if (h.find(':') != std::string::npos) return "[" + h + "]:" + serv;
  return h + ":" + serv;
}

// The address of a peer without its port.
std::string HostText(const coap_address_t* address) {
  if (address == nullptr) return {};
  char host[NI_MAXHOST] = {0};
  if (getnameinfo(&address->addr.sa, address->size, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return {};
  return host;
}

// What the device has sent over its session so far, in bytes (DTLS records
// as read by libcoap's transport).
std::uint64_t BytesRead(coap_session_t* session) {
  coap_tls_library_t library;
  void* tls = coap_session_get_tls(session, &library);
  if (tls == nullptr || library != COAP_TLS_LIBRARY_OPENSSL) return 0;
  BIO* bio = SSL_get_rbio(static_cast<SSL*>(tls));
  return bio == nullptr ? 0 : BIO_number_read(bio);
}

// More than two 1024-byte blocks' worth from the device while a request
// waits, with no answer: the answer is coming in blocks.
constexpr std::uint64_t kBlocksUnderWay = 2 * 1024;

// After handling what arrived, the loop waits at most this long before it
// works libcoap's timers out itself.
constexpr int kTimerRecheckMs = 10;

// Events taken from one wait, and the most datagrams read from one socket in
// one turn of the loop.
constexpr int kMaxEvents = 16;
constexpr std::size_t kMaxReadAhead = 16;

struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::expected<app::Response, std::string> result = std::unexpected("");
  void Finish(std::expected<app::Response, std::string> r) {
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      result = std::move(r);
    }
    cv.notify_all();
  }
};

}  // namespace

class Connection;

struct Listener::Impl {
  explicit Impl(ListenerOptions o) : options(std::move(o)) {}

  ListenerOptions options;
  coap_context_t* ctx = nullptr;
  coap_endpoint_t* endpoint = nullptr;
  std::uint16_t port = 0;
  int wakeFd = -1;
  bool wakeInCoap = false;  // wakeFd is in libcoap's epoll set
  std::atomic<bool> wakePosted{false};  // wakeFd has been written since the loop last read it
  std::jthread thread;

  std::mutex jobsMu;  // guards jobs
  std::deque<std::function<void()>> jobs;

  // CoAP thread only:
  std::unordered_map<coap_session_t*, std::shared_ptr<Connection>> conns;
  // Sessions in handshake, oldest first, with their count per source
  // address; and those over the bounds, to be dropped once libcoap has
  // returned (not from inside its own session handling).
  std::list<std::pair<coap_session_t*, std::string>> halfOpen;
  std::unordered_map<coap_session_t*, std::list<std::pair<coap_session_t*, std::string>>::iterator> halfOpenAt;
  std::unordered_map<std::string, std::size_t> halfOpenPerAddress;
  std::vector<coap_session_t*> toDrop;
  // Sessions to end once libcoap has returned: a device's answer grew past
  // maxAnswer.
  std::vector<coap_session_t*> toEnd;
  // The blocks of a device's request so far (one request at a time per
  // device), by session.
  std::unordered_map<coap_session_t*, std::string> requestBodies;
  struct Pending {
    std::shared_ptr<Waiter> waiter;
    std::shared_ptr<Connection> conn;
    app::NotifyFunc notify;  // set for observations
    bool established = false;
    std::uint64_t readAtSend = 0;  // BytesRead of the session when the request went out
    std::string body;  // the blocks of the answer so far
  };
  std::map<std::uint64_t, Pending> pending;  // by token
  std::uint64_t nextToken = 1;
  // Messages from devices handed to the callbacks: tells the loop whether
  // its reads ahead found datagrams.
  std::size_t handled = 0;
  std::string keyBuffer;
  coap_bin_const_t keyBin{};

  void Post(std::function<void()> job) {
    {
      std::lock_guard lock(jobsMu);
      jobs.push_back(std::move(job));
    }
    if (wakePosted.exchange(true)) return;  // a wake-up is on its way
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
  }

  // True when there were jobs.
  bool RunJobs() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(jobsMu);
      batch.swap(jobs);
    }
    for (auto& job : batch) job();
    return !batch.empty();
  }

  void Loop(std::stop_token stop);
  void OnSessionGone(coap_session_t* session);
  void HandshakeStarted(coap_session_t* session);
  void HandshakeEnded(coap_session_t* session);
  void DropExcessHandshakes();
  void EndOverlongAnswers();
  static void EndSession(coap_session_t* session);
  std::expected<std::uint64_t, std::string> SendRequest(Connection& conn, app::Request request,
                                                        std::optional<std::uint32_t> observe,
                                                        std::optional<std::uint64_t> token, Pending entry);
};

class Connection : public app::Conn, public std::enable_shared_from_this<Connection> {
 public:
  Connection(Listener::Impl* impl, coap_session_t* session, std::string remote)
      : impl_(impl), session_(session), remote_(std::move(remote)) {}

  std::expected<app::Response, std::string> Exchange(app::Request request, app::Deadline deadline) override {
    return Run(std::move(request), std::nullopt, std::nullopt, nullptr, deadline).first;
  }

  std::expected<std::shared_ptr<app::Observation>, std::string> Observe(const app::Request& request,
                                                                        app::Deadline deadline,
                                                                        app::NotifyFunc notify) override;

  std::string RemoteAddress() const override { return remote_; }
  bool Closed() const override { return closed_.load(); }
  void Close() override {
    if (closed_) return;
    auto self = shared_from_this();
    impl_->Post([self] {
      if (self->session_ != nullptr) Listener::Impl::EndSession(self->session_);
    });
  }

  // Runs a request on the CoAP thread and waits for its answer.
  std::pair<std::expected<app::Response, std::string>, std::uint64_t> Run(app::Request request,
                                                                          std::optional<std::uint32_t> observe,
                                                                          std::optional<std::uint64_t> token,
                                                                          app::NotifyFunc notify,
                                                                          app::Deadline deadline) {
    if (closed_) return {std::unexpected("connection closed"), 0};
    // Past its deadline, nothing more goes to the device: a caller working
    // through a list of reads stops costing the device anything there.
    if (app::Clock::now() >= deadline) return {std::unexpected("context deadline exceeded"), 0};
    auto waiter = std::make_shared<Waiter>();
    auto self = shared_from_this();
    auto usedToken = std::make_shared<std::atomic<std::uint64_t>>(0);
    impl_->Post([self, waiter, request = std::move(request), observe, token, notify, usedToken]() mutable {
      Listener::Impl::Pending entry{waiter, self, notify, false};
      auto sent = self->impl_->SendRequest(*self, std::move(request), observe, token, std::move(entry));
      if (!sent) {
        waiter->Finish(std::unexpected(sent.error()));
        return;
      }
      usedToken->store(*sent);
    });
    std::unique_lock lock(waiter->mu);
    if (!waiter->cv.wait_until(lock, deadline, [&] { return waiter->done; })) {
      lock.unlock();
      waiter->Finish(std::unexpected("context deadline exceeded"));
      Listener::Impl* impl = impl_;
      impl_->Post([impl, waiter] {
        for (auto it = impl->pending.begin(); it != impl->pending.end(); ++it) {
          if (it->second.waiter == waiter && !it->second.established) {
            coap_session_t* session = it->second.conn->session_;
            bool inBlocks = session != nullptr && BytesRead(session) - it->second.readAtSend > kBlocksUnderWay;
            impl->pending.erase(it);
            // libcoap 4.3.1 goes on asking for the blocks of an answer until
            // its last one, with no way to stop it but ending the session: a
            // device that never sends the last would be fetched from without
            // end. Blocks still coming past our wait end the connection.
            if (inBlocks) Listener::Impl::EndSession(session);
            break;
          }
        }
      });
      lock.lock();
    }
    return {waiter->result, usedToken->load()};
  }

  Listener::Impl* impl_;
  coap_session_t* session_;  // CoAP thread only; null once closed
  std::string remote_;
  std::string clientId;  // set once, before any handler sees the connection
  std::atomic<bool> closed_{false};
};

class CoapObservation : public app::Observation {
 public:
  CoapObservation(std::shared_ptr<Connection> conn, std::uint64_t token, app::Request request)
      : conn_(std::move(conn)), token_(token), request_(std::move(request)) {}

  std::expected<void, std::string> Cancel(app::Deadline deadline) override {
    if (canceled_) return {};
    // Forget the token first: a notification that crosses the cancel is
    // answered with a reset, which ends the observation on the device too.
    Listener::Impl* impl = conn_->impl_;
    std::uint64_t token = token_;
    impl->Post([impl, token] { impl->pending.erase(token); });
    auto result = conn_->Run(request_, 1, token_, nullptr, deadline).first;
    if (!result) return std::unexpected(result.error());
    canceled_ = true;
    return {};
  }
  bool Canceled() const override { return canceled_.load(); }

 private:
  std::shared_ptr<Connection> conn_;
  std::uint64_t token_;
  app::Request request_;
  std::atomic<bool> canceled_{false};
};

std::expected<std::shared_ptr<app::Observation>, std::string> Connection::Observe(const app::Request& request,
                                                                                  app::Deadline deadline,
                                                                                  app::NotifyFunc notify) {
  auto [result, token] = Run(request, 0, std::nullopt, std::move(notify), deadline);
  if (!result) return std::unexpected(result.error());
  if (result->code != app::code::kContent) {
    // No observation was set up; the token is dropped.
    Listener::Impl* impl = impl_;
    impl->Post([impl, token = token] { impl->pending.erase(token); });
    return std::unexpected(app::UnexpectedCode("observe path", request.path, result->code));
  }
  return std::make_shared<CoapObservation>(shared_from_this(), token, request);
}

namespace {

// The listener behind a session: its context carries it as application data.
Listener::Impl* ImplOf(coap_session_t* session) {
  return static_cast<Listener::Impl*>(coap_get_app_data(coap_session_get_context(session)));
}

// A PSK identity as text; none is the empty text.
std::string_view IdentityText(const coap_bin_const_t* identity) {
  if (identity == nullptr || identity->s == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(identity->s), identity->length);
}

std::uint64_t TokenOf(const coap_pdu_t* pdu) {
  coap_bin_const_t token = coap_pdu_get_token(pdu);
  if (token.length != 8) return 0;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value = value << 8 | token.s[i];
  return value;
}

std::string Payload(const coap_pdu_t* pdu) {
  size_t len = 0, offset = 0, total = 0;
  const uint8_t* data = nullptr;
  if (coap_get_data_large(pdu, &len, &data, &offset, &total) && data != nullptr) {
    return std::string(reinterpret_cast<const char*>(data), len);
  }
  return {};
}

// A refused handshake gets a fresh random key that no device holds: libcoap
// 4.3.1 reads "no key" from this callback as "use the key the context had
// last" (an empty key too), which would let an unknown identity in with
// another device's key. The device's Finished then fails to decrypt, and
// DTLS drops it: the handshake stalls until the peer gives up.
const coap_bin_const_t* Refuse(Listener::Impl* impl) {
  impl->keyBuffer.assign(32, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(impl->keyBuffer.data()), 32);
  impl->keyBin.s = reinterpret_cast<const uint8_t*>(impl->keyBuffer.data());
  impl->keyBin.length = impl->keyBuffer.size();
  return &impl->keyBin;
}

// The PSK identity's key, asked of the program; the suite must be CCM-8.
const coap_bin_const_t* ValidateIdentity(coap_bin_const_t* identity, coap_session_t* session, void*) {
  Listener::Impl* impl = ImplOf(session);
  if (impl == nullptr) return nullptr;
  if (!impl->options.psk) return Refuse(impl);
  coap_tls_library_t library;
  SSL* ssl = static_cast<SSL*>(coap_session_get_tls(session, &library));
  if (ssl == nullptr || library != COAP_TLS_LIBRARY_OPENSSL) return Refuse(impl);
  const SSL_CIPHER* cipher = SSL_get_pending_cipher(ssl);
  if (cipher == nullptr) cipher = SSL_get_current_cipher(ssl);
  if (cipher == nullptr || SSL_CIPHER_get_id(cipher) != kCCM8) return Refuse(impl);
  auto key = impl->options.psk(IdentityText(identity));
  if (!key || key->empty()) return Refuse(impl);
  impl->keyBuffer = std::move(*key);
  impl->keyBin.s = reinterpret_cast<const uint8_t*>(impl->keyBuffer.data());
  impl->keyBin.length = impl->keyBuffer.size();
  return &impl->keyBin;
}

// Requests to a device: one outstanding at a time, resent after 2 s (RFC
// 7252's acknowledgement time-out, doubled each time) at most 4 times.
void SetTransmission(coap_session_t* session) {
  coap_session_set_nstart(session, 1);
  coap_session_set_max_retransmit(session, 4);
  coap_fixed_point_t ackTimeout = {2, 0};
  coap_session_set_ack_timeout(session, ackTimeout);
}

int OnEvent(coap_session_t* session, const coap_event_t event) {
  Listener::Impl* impl = ImplOf(session);
  if (impl == nullptr) return 0;
  switch (event) {
    case COAP_EVENT_SERVER_SESSION_NEW:
      SetTransmission(session);
      impl->HandshakeStarted(session);
      break;
    case COAP_EVENT_DTLS_CONNECTED: {
      impl->HandshakeEnded(session);
      if (impl->conns.contains(session)) break;
      coap_tls_library_t library;
      SSL* ssl = static_cast<SSL*>(coap_session_get_tls(session, &library));
      if (ssl == nullptr || library != COAP_TLS_LIBRARY_OPENSSL || SSL_session_reused(ssl)) {
        // Not through the key lookup: no connection.
        impl->toDrop.push_back(session);
        break;
      }
      SetTransmission(session);
      auto conn = std::make_shared<Connection>(impl, session, AddressText(coap_session_get_addr_remote(session)));
      if (impl->options.onNewConn) {
        if (auto id = impl->options.onNewConn(IdentityText(coap_session_get_psk_identity(session)))) {
          conn->clientId = *id;
        }
      }
      impl->conns.emplace(session, std::move(conn));
      break;
    }
    case COAP_EVENT_DTLS_ERROR:
      if (impl->options.transportError) impl->options.transportError("DTLS error");
      impl->HandshakeEnded(session);
      impl->OnSessionGone(session);
      break;
    case COAP_EVENT_SERVER_SESSION_DEL:
      // A session freed before its turn to be dropped; its address may be
      // reused by the next one.
      std::erase(impl->toDrop, session);
      impl->HandshakeEnded(session);
      impl->OnSessionGone(session);
      break;
    case COAP_EVENT_DTLS_CLOSED:
    case COAP_EVENT_SESSION_CLOSED:
    case COAP_EVENT_SESSION_FAILED:
      impl->HandshakeEnded(session);
      impl->OnSessionGone(session);
      break;
    default:
      break;
  }
  return 0;
}

coap_response_t OnResponse(coap_session_t* session, const coap_pdu_t*, const coap_pdu_t* received, const coap_mid_t) {
  Listener::Impl* impl = ImplOf(session);
  if (impl == nullptr) return COAP_RESPONSE_FAIL;
  ++impl->handled;
  std::uint64_t token = TokenOf(received);
  auto it = impl->pending.find(token);
  if (it == impl->pending.end() || it->second.conn->session_ != session) return COAP_RESPONSE_FAIL;
  app::Response response;
  response.code = static_cast<std::uint8_t>(coap_pdu_get_code(received));
  auto& entry = it->second;
  coap_block_b_t block;
  if (COAP_RESPONSE_CLASS(response.code) == 2 && coap_get_block_b(session, received, COAP_OPTION_BLOCK2, &block)) {
    // libcoap asks for the next block itself and hands each one over as it
    // comes; the whole answer is put together here, from what arrived.
    size_t length = 0, offset = 0, total = 0;
    const uint8_t* data = nullptr;
    if (!coap_get_data_large(received, &length, &data, &offset, &total) || data == nullptr) length = 0;
    // A notification starts again with its first block.
    if (offset == 0 && entry.notify) entry.body.clear();
    // A block repeated or not asked for adds nothing.
    if (offset != entry.body.size()) return COAP_RESPONSE_OK;
    if (length > impl->options.maxAnswer - entry.body.size()) {
      entry.waiter->Finish(std::unexpected("the answer is too large"));
      impl->pending.erase(it);
      // Ending the session is the one way to stop libcoap fetching further blocks.
      impl->toEnd.push_back(session);
      return COAP_RESPONSE_OK;
    }
    entry.body.append(reinterpret_cast<const char*>(data), length);
    if (block.m) return COAP_RESPONSE_OK;
    response.payload = std::move(entry.body);
    entry.body.clear();
  } else {
    response.payload = Payload(received);
  }
  if (entry.notify) {
    bool ok = response.code == app::code::kContent;
    if (!entry.established) {
      entry.established = ok;
      entry.waiter->Finish(response);
    }
    if (ok) entry.notify(response);
    else impl->pending.erase(it);
    return COAP_RESPONSE_OK;
  }
  entry.waiter->Finish(std::move(response));
  impl->pending.erase(it);
  return COAP_RESPONSE_OK;
}

void OnNack(coap_session_t* session, const coap_pdu_t* sent, const coap_nack_reason_t reason, const coap_mid_t) {
  Listener::Impl* impl = ImplOf(session);
  if (impl == nullptr || sent == nullptr) return;
  std::uint64_t token = TokenOf(sent);
  auto it = impl->pending.find(token);
  if (it == impl->pending.end() || it->second.conn->session_ != session) return;
  std::string why = reason == COAP_NACK_RST ? "the device reset the request"
                    : reason == COAP_NACK_TOO_MANY_RETRIES ? "no answer from the device"
                                                           : "the request could not be delivered";
  it->second.waiter->Finish(std::unexpected(why));
  impl->pending.erase(it);
}

IncomingRequest ReadRequest(coap_session_t* session, const coap_pdu_t* pdu) {
  IncomingRequest req;
  req.code = static_cast<std::uint8_t>(coap_pdu_get_code(pdu));
  req.type = static_cast<int>(coap_pdu_get_type(pdu));
  coap_opt_iterator_t iter;
  coap_option_iterator_init(pdu, &iter, COAP_OPT_ALL);
  while (coap_opt_t* option = coap_option_next(&iter)) {
    if (iter.number != COAP_OPTION_URI_PATH && iter.number != COAP_OPTION_URI_QUERY) continue;
    std::string value(reinterpret_cast<const char*>(coap_opt_value(option)), coap_opt_length(option));
    if (iter.number == COAP_OPTION_URI_QUERY) {
      req.queries.push_back(std::move(value));
    } else if (!value.empty()) {
      req.segments.push_back(std::move(value));
    }
  }
  for (const auto& s : req.segments) {
    req.path.push_back('/');
    req.path.append(s);
  }
  if (req.path.empty()) req.path.push_back('/');
  req.payload = Payload(pdu);
  Listener::Impl* impl = ImplOf(session);
  if (auto it = impl->conns.find(session); it != impl->conns.end()) {
    req.clientId = it->second->clientId;
    req.conn = it->second;
  }
  return req;
}

void AddLocationResource(coap_context_t* ctx, const std::vector<std::string>& location);

void OnRequest(coap_resource_t*, coap_session_t* session, const coap_pdu_t* request, const coap_string_t*,
               coap_pdu_t* response) {
  Listener::Impl* impl = ImplOf(session);
  if (impl == nullptr || !impl->options.handle) return;
  ++impl->handled;
  IncomingRequest req = ReadRequest(session, request);
  coap_block_b_t block;
  if (coap_get_block_b(session, request, COAP_OPTION_BLOCK1, &block)) {
    // A request in blocks comes a block at a time (libcoap has put the
    // Block1 option of the answer in); it is put together here.
    std::string& body = impl->requestBodies[session];
    size_t length = 0, offset = 0, total = 0;
    const uint8_t* data = nullptr;
    if (!coap_get_data_large(request, &length, &data, &offset, &total) || data == nullptr) length = 0;
    if (offset == 0) body.clear();
    if (offset < body.size() && block.m) {
      // A block repeated: it was taken already.
      coap_pdu_set_code(response, static_cast<coap_pdu_code_t>(COAP_RESPONSE_CODE(231)));
      return;
    }
    if (offset != body.size()) {
      impl->requestBodies.erase(session);
      coap_pdu_set_code(response, static_cast<coap_pdu_code_t>(COAP_RESPONSE_CODE(408)));
      return;
    }
    if (length > impl->options.maxAnswer - body.size()) {
      impl->requestBodies.erase(session);
      coap_pdu_set_code(response, static_cast<coap_pdu_code_t>(COAP_RESPONSE_CODE(413)));
      return;
    }
    body.append(reinterpret_cast<const char*>(data), length);
    if (block.m) {
      coap_pdu_set_code(response, static_cast<coap_pdu_code_t>(COAP_RESPONSE_CODE(231)));
      return;
    }
    req.payload = std::move(body);
    impl->requestBodies.erase(session);
  }
  Answer answer = impl->options.handle(req);
  if (answer.code == 0) {
    // Nothing to answer: a confirmable request gets its empty ACK.
    coap_pdu_set_code(response, COAP_EMPTY_CODE);
    return;
  }
  coap_pdu_set_code(response, static_cast<coap_pdu_code_t>(answer.code));
  for (const auto& segment : answer.locationPath) {
    coap_add_option(response, COAP_OPTION_LOCATION_PATH, segment.size(),
                    reinterpret_cast<const uint8_t*>(segment.data()));
  }
  if (!answer.locationPath.empty()) AddLocationResource(coap_session_get_context(session), answer.locationPath);
  if (answer.contentFormat) {
    uint8_t buf[4];
    coap_add_option(response, COAP_OPTION_CONTENT_FORMAT, coap_encode_var_safe(buf, sizeof buf, *answer.contentFormat),
                    buf);
  }
}

// The resource list lists the server's own resources only: the locations
// handed out by Register name the devices, and any peer may ask for the list.
void OnWellKnownCore(coap_resource_t*, coap_session_t*, const coap_pdu_t*, const coap_string_t*,
                     coap_pdu_t* response) {
  static constexpr std::string_view kLinks = "</rd>,</>";
  coap_pdu_set_code(response, COAP_RESPONSE_CODE_CONTENT);
  uint8_t buf[4];
  coap_add_option(response, COAP_OPTION_CONTENT_FORMAT,
                  coap_encode_var_safe(buf, sizeof buf, COAP_MEDIATYPE_APPLICATION_LINK_FORMAT), buf);
  coap_add_data(response, kLinks.size(), reinterpret_cast<const uint8_t*>(kLinks.data()));
}

void RegisterAll(coap_resource_t* resource) {
  for (coap_request_t method : {COAP_REQUEST_GET, COAP_REQUEST_POST, COAP_REQUEST_PUT, COAP_REQUEST_DELETE,
                                COAP_REQUEST_FETCH, COAP_REQUEST_PATCH, COAP_REQUEST_IPATCH}) {
    coap_register_handler(resource, method, OnRequest);
  }
}

// The location a Register hands out gets a resource of its own, so that
// every method on it (De-register's DELETE included) reaches the handlers.
void AddLocationResource(coap_context_t* ctx, const std::vector<std::string>& location) {
  std::string path;
  for (const auto& segment : location) path += (path.empty() ? "" : "/") + segment;
  coap_str_const_t* uri = coap_make_str_const(path.c_str());
  if (coap_get_resource_from_uri_path(ctx, uri) != nullptr) return;
  coap_resource_t* resource = coap_resource_init(coap_new_str_const(reinterpret_cast<const uint8_t*>(path.data()),
                                                                    path.size()),
                                                 COAP_RESOURCE_FLAGS_RELEASE_URI);
  if (resource == nullptr) return;
  RegisterAll(resource);
  coap_add_resource(ctx, resource);
}

}  // namespace

void Listener::Impl::HandshakeStarted(coap_session_t* session) {
  if (coap_session_get_proto(session) != COAP_PROTO_DTLS || halfOpenAt.contains(session)) return;
  std::string host = HostText(coap_session_get_addr_remote(session));
  halfOpenAt.emplace(session, halfOpen.emplace(halfOpen.end(), session, host));
  std::size_t& count = ++halfOpenPerAddress[host];
  if (count > options.halfOpenPerAddress) {
    for (auto& [s, h] : halfOpen) {
      if (h == host) {
        toDrop.push_back(s);
        HandshakeEnded(s);
        break;
      }
    }
  }
  if (halfOpen.size() > options.halfOpenTotal) {
    toDrop.push_back(halfOpen.front().first);
    HandshakeEnded(halfOpen.front().first);
  }
}

void Listener::Impl::HandshakeEnded(coap_session_t* session) {
  auto at = halfOpenAt.find(session);
  if (at == halfOpenAt.end()) return;
  auto count = halfOpenPerAddress.find(at->second->second);
  if (count != halfOpenPerAddress.end() && --count->second == 0) halfOpenPerAddress.erase(count);
  halfOpen.erase(at->second);
  halfOpenAt.erase(at);
}

void Listener::Impl::DropExcessHandshakes() {
  std::vector<coap_session_t*> drop;
  drop.swap(toDrop);
  // libcoap frees the session when it next looks at its sessions.
  for (coap_session_t* session : drop) coap_session_disconnected(session, COAP_NACK_NOT_DELIVERABLE);
}

void Listener::Impl::EndSession(coap_session_t* session) {
  // The device hears of it (close_notify) rather than finding out when its
  // next message goes unanswered.
  coap_tls_library_t library;
  void* tls = coap_session_get_tls(session, &library);
  if (tls != nullptr && library == COAP_TLS_LIBRARY_OPENSSL) SSL_shutdown(static_cast<SSL*>(tls));
  // The session-closed event tells the rest (OnSessionGone).
  coap_session_disconnected(session, COAP_NACK_NOT_DELIVERABLE);
}

void Listener::Impl::EndOverlongAnswers() {
  std::vector<coap_session_t*> end;
  end.swap(toEnd);
  for (auto it = pending.begin(); it != pending.end();) {
    Pending& p = it->second;
    coap_session_t* session = p.conn->session_;
    if (p.established || session == nullptr || BytesRead(session) - p.readAtSend <= options.maxAnswer) {
      ++it;
      continue;
    }
    p.waiter->Finish(std::unexpected("the answer is too large"));
    end.push_back(session);
    it = pending.erase(it);
  }
  // Ending the session is the one way to stop libcoap fetching further blocks.
  for (coap_session_t* session : end) {
    if (conns.contains(session)) EndSession(session);
  }
}

void Listener::Impl::OnSessionGone(coap_session_t* session) {
  requestBodies.erase(session);
  std::erase(toEnd, session);
  auto it = conns.find(session);
  if (it == conns.end()) return;
  std::shared_ptr<Connection> conn = it->second;
  conns.erase(it);
  conn->closed_ = true;
  conn->session_ = nullptr;
  for (auto p = pending.begin(); p != pending.end();) {
    if (p->second.conn == conn) {
      p->second.waiter->Finish(std::unexpected("connection closed"));
      p = pending.erase(p);
    } else {
      ++p;
    }
  }
  if (!conn->clientId.empty() && options.onClose) options.onClose(conn->clientId, conn);
}

std::expected<std::uint64_t, std::string> Listener::Impl::SendRequest(Connection& conn, app::Request request,
                                                                     std::optional<std::uint32_t> observe,
                                                                     std::optional<std::uint64_t> token,
                                                                     Pending entry) {
  if (conn.closed_ || conn.session_ == nullptr) return std::unexpected("connection closed");
  coap_session_t* session = conn.session_;
  coap_pdu_t* pdu = coap_pdu_init(COAP_MESSAGE_CON, static_cast<coap_pdu_code_t>(request.code),
                                  coap_new_message_id(session), coap_session_max_pdu_size(session));
  if (pdu == nullptr) return std::unexpected("cannot build the request");
  std::uint64_t t = token.value_or(nextToken++);
  uint8_t tokenBytes[8];
  for (int i = 7; i >= 0; --i) tokenBytes[7 - i] = static_cast<uint8_t>(t >> (i * 8));
  coap_add_token(pdu, sizeof tokenBytes, tokenBytes);
  coap_optlist_t* options = nullptr;
  uint8_t buf[4];
  if (observe) {
    coap_insert_optlist(&options, coap_new_optlist(COAP_OPTION_OBSERVE, coap_encode_var_safe(buf, sizeof buf, *observe), buf));
  }
  std::string_view path = request.path;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    std::size_t slash = path.find('/');
    std::string_view segment = path.substr(0, slash);
    coap_insert_optlist(&options, coap_new_optlist(COAP_OPTION_URI_PATH, segment.size(),
                                                   reinterpret_cast<const uint8_t*>(segment.data())));
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  if (request.contentFormat) {
    coap_insert_optlist(&options, coap_new_optlist(COAP_OPTION_CONTENT_FORMAT,
                                                   coap_encode_var_safe(buf, sizeof buf, *request.contentFormat), buf));
  }
  for (const auto& q : request.queries) {
    coap_insert_optlist(&options,
                        coap_new_optlist(COAP_OPTION_URI_QUERY, q.size(), reinterpret_cast<const uint8_t*>(q.data())));
  }
  if (request.accept) {
    coap_insert_optlist(&options,
                        coap_new_optlist(COAP_OPTION_ACCEPT, coap_encode_var_safe(buf, sizeof buf, *request.accept), buf));
  }
  int added = coap_add_optlist_pdu(pdu, &options);
  coap_delete_optlist(options);
  if (!added) {
    coap_delete_pdu(pdu);
    return std::unexpected("cannot build the request");
  }
  if (!request.payload.empty()) {
    // libcoap sends what does not fit one message in 1024-byte blocks; the
    // payload lives until the transfer ends.
    auto* copy = new std::string(std::move(request.payload));
    int ok = coap_add_data_large_request(
        session, pdu, copy->size(), reinterpret_cast<const uint8_t*>(copy->data()),
        [](coap_session_t*, void* app) { delete static_cast<std::string*>(app); }, copy);
    if (!ok) {
      coap_delete_pdu(pdu);
      return std::unexpected("cannot build the request");
    }
  }
  entry.readAtSend = BytesRead(session);
  pending[t] = std::move(entry);
  if (coap_send(session, pdu) == COAP_INVALID_MID) {
    pending.erase(t);
    return std::unexpected("cannot send the request");
  }
  return t;
}

void Listener::Impl::Loop(std::stop_token stop) {
  if (!wakeInCoap) {
    while (!stop.stop_requested()) {
      coap_io_process(ctx, 20);
      DropExcessHandshakes();
      EndOverlongAnswers();
      RunJobs();
    }
    return;
  }
  // The wait on libcoap's epoll set is this loop's own, so that each turn
  // costs one computation of libcoap's timers rather than two:
  // coap_io_process works them out (walking every session and resetting its
  // timerfd) both before its wait and again after handling what arrived.
  // With the wake-up descriptor in that set, this one wait serves the
  // devices, libcoap's timer and the jobs: no wait of our own per packet.
  //
  // libcoap reads one datagram per event. Under load more are waiting, so a
  // readable socket is handed over several times in one turn (a read that
  // finds none costs one failed receive): the wait, the timer computation
  // and the timerfd reset are then shared by several datagrams. How many is
  // learnt from what the last turn found.
  int coapFd = coap_context_get_coap_fd(ctx);
  int wait = 0;  // the first turn works the timers out
  std::size_t readAhead = 1;
  while (!stop.stop_requested()) {
    std::array<epoll_event, kMaxEvents + kMaxReadAhead> events;
    int n = ::epoll_wait(coapFd, events.data(), kMaxEvents, wait);
    // libcoap gets its own events only: the wake-up is not one of its sockets.
    std::size_t ours = 0;
    std::size_t readable = 0;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == &wakeFd) continue;
      // libcoap's timer event is the one without a socket.
      if (events[i].data.ptr != nullptr && (events[i].events & EPOLLIN) != 0) ++readable;
      events[ours++] = events[i];
    }
    if (ours > 0) {
      std::size_t reads = readable;
      if (readable == 1) {
        for (std::size_t i = 0; i < ours && reads < readAhead; ++i) {
          if (events[i].data.ptr == nullptr || (events[i].events & EPOLLIN) == 0) continue;
          for (; reads < readAhead; ++reads) events[ours++] = events[i];
        }
      }
      handled = 0;
      // Works the timers out again at its end and sets the timerfd, which
      // wakes this wait. A timer already due by then leaves the timerfd
      // unset, so the wait is bounded and the timers are looked at when it
      // ends with nothing to do.
      coap_io_do_epoll(ctx, events.data(), ours);
      if (readable == 1) {
        readAhead = handled >= reads ? std::min(2 * readAhead, kMaxReadAhead) : std::max<std::size_t>(1, handled);
      }
      wait = kTimerRecheckMs;
    } else {
      coap_tick_t now;
      coap_ticks(&now);
      unsigned next = coap_io_prepare_epoll(ctx, now);
      wait = next == 0 || next > 1000 ? 1000 : static_cast<int>(next);
    }
    DropExcessHandshakes();
    EndOverlongAnswers();
    if (wakePosted.load()) {
      // Read before the flag is cleared: a job posted in between is run
      // below, one posted after writes again.
      std::uint64_t count;
      [[maybe_unused]] ssize_t r = ::read(wakeFd, &count, sizeof count);
      wakePosted.store(false);
    }
    // Requests sent by the jobs get their retransmissions timed by libcoap's
    // timerfd, which it sets to the earliest of them as they are sent.
    RunJobs();
  }
}

Listener::Listener(ListenerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Listener::~Listener() { Stop(); }

std::uint16_t Listener::Port() const { return impl_->port; }

std::expected<void, std::string> Listener::Start() {
  std::call_once(coapStartup, [] {
    coap_startup();
    coap_set_log_level(LOG_EMERG);
    coap_dtls_set_log_level(LOG_EMERG);
  });
  Impl& d = *impl_;
  if (!coap_dtls_is_supported()) return std::unexpected("CoAP over DTLS is not supported by libcoap");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string where = d.options.host + ":" + d.options.port;
  if (int rc = getaddrinfo(d.options.host.c_str(), d.options.port.c_str(), &hints, &found); rc != 0) {
    return std::unexpected(fmt::format("listen udp {}: {}", where, gai_strerror(rc)));
  }
  coap_address_t address;
  coap_address_init(&address);
  address.size = found->ai_addrlen;
  std::memcpy(&address.addr, found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);

  pinDTLSSuite = true;
  d.ctx = coap_new_context(nullptr);
  if (d.ctx == nullptr) return std::unexpected("cannot create the CoAP context");
  coap_set_app_data(d.ctx, &d);
  // libcoap 4.3.1 puts an answer in blocks together in one buffer of the
  // size the device declares in Size2 (Size1 for a request), reserved with
  // the first block: a 1 KB answer declaring 4 GB took 4 GB. Without
  // COAP_BLOCK_SINGLE_BODY it still asks for each next block and hands each
  // one over; the listener puts them together, as they come, within
  // maxAnswer.
  coap_context_set_block_mode(d.ctx, COAP_BLOCK_USE_LIBCOAP);
  coap_context_set_session_timeout(d.ctx, static_cast<unsigned>(d.options.idle.count()));
  coap_dtls_spsk_t spsk;
  std::memset(&spsk, 0, sizeof spsk);
  spsk.version = COAP_DTLS_SPSK_SETUP_VERSION;
  spsk.validate_id_call_back = ValidateIdentity;
  if (!coap_context_set_psk2(d.ctx, &spsk)) return std::unexpected("cannot set up DTLS with pre-shared keys");
  d.endpoint = coap_new_endpoint(d.ctx, &address, COAP_PROTO_DTLS);
  if (d.endpoint == nullptr) {
    coap_free_context(d.ctx);
    d.ctx = nullptr;
    return std::unexpected(fmt::format("listen udp {}: cannot bind the address", where));
  }
  d.port = coap_address_get_port(&address);
  coap_register_event_handler(d.ctx, OnEvent);
  coap_register_response_handler(d.ctx, OnResponse);
  coap_register_nack_handler(d.ctx, OnNack);
  coap_resource_t* rd = coap_resource_init(coap_make_str_const("rd"), 0);
  RegisterAll(rd);
  coap_add_resource(d.ctx, rd);
  coap_resource_t* wellKnown = coap_resource_init(coap_make_str_const(".well-known/core"), 0);
  coap_register_handler(wellKnown, COAP_REQUEST_GET, OnWellKnownCore);
  coap_add_resource(d.ctx, wellKnown);
  coap_resource_t* root = coap_resource_init(nullptr, 0);
  RegisterAll(root);
  coap_add_resource(d.ctx, root);
  coap_resource_t* unknown = coap_resource_unknown_init2(OnRequest, 0);
  RegisterAll(unknown);
  coap_add_resource(d.ctx, unknown);
  d.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The wake-up joins libcoap's epoll set, so that one wait in the loop ends
  // for devices, libcoap's timer and jobs alike.
  if (int coapFd = coap_context_get_coap_fd(d.ctx); coapFd >= 0 && d.wakeFd >= 0) {
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.ptr = &d.wakeFd;  // told apart from libcoap's own events by the loop
    d.wakeInCoap = ::epoll_ctl(coapFd, EPOLL_CTL_ADD, d.wakeFd, &wake) == 0;
  }
  d.thread = std::jthread([&d](std::stop_token stop) { d.Loop(stop); });
  return {};
}

void Listener::Stop() {
  Impl& d = *impl_;
  if (d.thread.joinable()) {
    d.thread.request_stop();
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(d.wakeFd, &one, sizeof one);
    d.thread.join();
  }
  for (auto& [_, p] : d.pending) p.waiter->Finish(std::unexpected("connection closed"));
  d.pending.clear();
  if (d.ctx != nullptr) {
    for (auto& [_, conn] : d.conns) {
      conn->closed_ = true;
      conn->session_ = nullptr;
    }
    d.conns.clear();
    coap_free_context(d.ctx);
    d.ctx = nullptr;
  }
  if (d.wakeFd >= 0) {
    ::close(d.wakeFd);
    d.wakeFd = -1;
  }
}

}  // namespace lwm2m::server
