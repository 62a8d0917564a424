#include "hub/zorv/device/sdk/plugin/local/plugin/tsn/netconf/testing/netconf_server.hpp"

#include <libssh/libssh.h>
#include <libssh/server.h>
#include <poll.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include "hub/zorv/device/sdk/plugin/local/plugin/tsn/netconf/framing.hpp"

namespace hub::device::tsn::netconf::testing {

// Already framed, and with end-of-message framing even when 1.1 is offered, since the client reads
// the hello before any switch. With both flags false the list still holds the candidate
// capability, but no base version.
std::string ServerHello(bool base11, bool base10) {
  std::string caps;
  if (base10) caps += "<capability>" + std::string(kBase10) + "</capability>";
  if (base11) caps += "<capability>" + std::string(kBase11) + "</capability>";
  caps += "<capability>urn:ietf:params:netconf:capability:candidate:1.0</capability>";
  return Frame(Framing::EndOfMessage,
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<hello xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\">\n  <capabilities>" +
                   caps + "</capabilities>\n  <session-id>7</session-id>\n</hello>\n");
}

// Takes the first double-quoted message-id and gives an empty string when there is none. The
// pattern is static, so it is compiled once.
std::string MessageId(const std::string& rpc) {
  static const std::regex id(R"(message-id="([^"]*)\")");
  std::smatch m;
  if (!std::regex_search(rpc, m, id)) return "";
  return m[1];
}

// Echoes the id of the rpc, which the client checks, and leaves the framing to the caller.
std::string ReplyTo(const std::string& rpc, const std::string& inner) {
  return "<rpc-reply xmlns=\"urn:ietf:params:xml:ns:netconf:base:1.0\" message-id=\"" + MessageId(rpc) + "\">\n  " +
         inner + "\n</rpc-reply>";
}

struct NetconfServer::Impl {
  // Written before the accept thread starts and only read afterwards, so it needs no lock; the
  // same holds for hostKey.
  Behaviour behaviour;
  ssh_bind bind = nullptr;
  network::Sha256 hostKey{};
  // Set once, by the destructor. The reading and accepting loops wait at most 100 ms at a time so
  // that they notice it soon.
  std::atomic<bool> stopping{false};
  std::thread acceptThread;

  mutable std::mutex mutex;  // guards the records below and sessionThreads
  int sessions = 0;
  std::vector<std::pair<std::string, std::string>> logins;
  std::vector<std::string> subsystems;
  std::vector<std::string> hellos;
  std::vector<std::string> rpcs;
  std::vector<std::thread> sessionThreads;

  template <class T>
  void Record(std::vector<T>& list, T value) {
    std::lock_guard lock(mutex);
    list.push_back(std::move(value));
  }

  // The next message of the client, or nothing when it goes away.
  std::optional<std::string> ReadMessage(ssh_channel channel, FrameReader& reader) {
    char buffer[4096];
    while (!stopping) {
      auto message = reader.Next();
      // A framing error ends the session just like a client that has gone away; the caller gets
      // nothing in both cases.
      if (!message) return std::nullopt;
      if (*message) return **message;
      const int n = ssh_channel_read_timeout(channel, buffer, sizeof buffer, 0, 100);
      if (n == SSH_ERROR) return std::nullopt;
      if (n > 0) {
        reader.Append(std::string_view(buffer, static_cast<size_t>(n)));
      } else if (ssh_channel_is_eof(channel) != 0 || ssh_channel_is_closed(channel) != 0) {
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  bool Write(ssh_channel channel, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const int n = ssh_channel_write(channel, bytes.data() + done,
                                      static_cast<uint32_t>(std::min<size_t>(bytes.size() - done, 65536)));
      if (n == SSH_ERROR) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Discards whatever still arrives and keeps the channel open until the client ends it or the
  // server stops; returning at once would make the server the side that hangs up.
  void WaitForClose(ssh_channel channel) {
    char buffer[256];
    while (!stopping) {
      const int n = ssh_channel_read_timeout(channel, buffer, sizeof buffer, 0, 100);
      if (n == SSH_ERROR || (n == 0 && (ssh_channel_is_eof(channel) != 0 || ssh_channel_is_closed(channel) != 0))) {
        return;
      }
    }
  }

  void Serve(ssh_session session) {
    // In seconds: bounds the waits on a client that connects and then stays silent.
    const long timeout = 10;
    ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &timeout);
    if (ssh_handle_key_exchange(session) != SSH_OK) return;
    ssh_set_auth_methods(session, SSH_AUTH_METHOD_PASSWORD);
    bool authenticated = false;
    ssh_channel channel = nullptr;
    bool subsystem = false;
    // The locals record how far the client has come: login, then channel, then subsystem. A
    // request that arrives out of turn matches no accepting branch and gets libssh's default
    // reply, a refusal.
    while (!subsystem && !stopping) {
      ssh_message m = ssh_message_get(session);
      if (m == nullptr) break;
      const int type = ssh_message_type(m);
      const int subtype = ssh_message_subtype(m);
      if (!authenticated && type == SSH_REQUEST_AUTH && subtype == SSH_AUTH_METHOD_PASSWORD) {
        const std::string user = ssh_message_auth_user(m) ? ssh_message_auth_user(m) : "";
// The message interface is the simple way to serve one login; libssh
// prefers callbacks for servers and marks this call deprecated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        const char* given = ssh_message_auth_password(m);
#pragma GCC diagnostic pop
        const std::string password = given != nullptr ? given : "";
        // Recorded before the comparison, so rejected logins show up in Logins() as well.
        Record(logins, std::make_pair(user, password));
        if (user == behaviour.user && password == behaviour.password) {
          authenticated = true;
          ssh_message_auth_reply_success(m, 0);
        } else {
          // A refusal lists the methods that may still be tried, so the list is set before the
          // default reply is sent.
          ssh_message_auth_set_methods(m, SSH_AUTH_METHOD_PASSWORD);
          ssh_message_reply_default(m);
        }
      } else if (type == SSH_REQUEST_AUTH) {
        ssh_message_auth_set_methods(m, SSH_AUTH_METHOD_PASSWORD);
        ssh_message_reply_default(m);
      } else if (authenticated && channel == nullptr && type == SSH_REQUEST_CHANNEL_OPEN &&
                 subtype == SSH_CHANNEL_SESSION) {
        channel = ssh_message_channel_request_open_reply_accept(m);
      } else if (channel != nullptr && type == SSH_REQUEST_CHANNEL && subtype == SSH_CHANNEL_REQUEST_SUBSYSTEM) {
        const char* name = ssh_message_channel_request_subsystem(m);
        // Copied, because the name belongs to the message, which is freed at the end of this
        // round.
        Record(subsystems, std::string(name ? name : ""));
        if (name != nullptr && std::strcmp(name, "netconf") == 0) {
          ssh_message_channel_request_reply_success(m);
          subsystem = true;
        } else {
          ssh_message_reply_default(m);
        }
      } else {
        ssh_message_reply_default(m);
      }
      ssh_message_free(m);
    }
    if (subsystem) Netconf(channel);
    // Also reached when the loop ended early with a channel open. It must be freed here, before
    // the accept thread's lambda frees the session it belongs to.
    if (channel != nullptr) {
      ssh_channel_close(channel);
      ssh_channel_free(channel);
    }
  }

  void Netconf(ssh_channel channel) {
    if (!Write(channel, behaviour.hello)) return;
    // 64 MiB, far above the client's own default limit of 4 MiB.
    FrameReader reader(64 << 20);
    auto hello = ReadMessage(channel, reader);
    if (!hello) return;
    Record(hellos, *hello);
    // Follows what the server announced: after the hellos a client that was offered 1.1 is
    // expected to send chunks.
    if (behaviour.chunked) reader.SetFraming(Framing::Chunked);
    auto rpc = ReadMessage(channel, reader);
    if (!rpc) return;
    // Recorded before the reply goes out, so a test that has its answer finds the rpc in Rpcs().
    Record(rpcs, *rpc);
    // Without a reply function a default Reply is used, whose fields then decide what happens.
    Reply reply = behaviour.reply ? behaviour.reply(*rpc) : Reply{};
    if (!reply.hang && !Write(channel, reply.bytes)) return;
    // Returning lets Serve close the channel, which the client sees as the end of the session.
    if (reply.close) return;
    WaitForClose(channel);
  }

  void Accept() {
    while (!stopping) {
      pollfd p{ssh_bind_get_fd(bind), POLLIN, 0};
      // Polling first keeps ssh_bind_accept from blocking while nobody connects, which would hold
      // up the destructor. A time-out and a poll error both lead back to the stopping check.
      if (poll(&p, 1, 100) <= 0) continue;
      ssh_session session = ssh_new();
      if (ssh_bind_accept(bind, session) != SSH_OK) {
        ssh_free(session);
        continue;
      }
      // One lock covers the count and the thread list. A session that starts at once waits in
      // Record until it is released.
      std::lock_guard lock(mutex);
      ++sessions;
      // From here on the session belongs to its thread, which frees it after Serve returns,
      // however Serve ended.
      sessionThreads.emplace_back([this, session] {
        Serve(session);
        ssh_disconnect(session);
        ssh_free(session);
      });
    }
  }
};

NetconfServer::NetconfServer(std::uint16_t port, Behaviour behaviour) : impl_(new Impl) {
  // An empty hello means the default one, matched to the framing flag; it is filled in before the
  // behaviour is moved away.
  if (behaviour.hello.empty()) behaviour.hello = ServerHello(behaviour.chunked);
  impl_->behaviour = std::move(behaviour);
  ssh_key key = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK) throw std::runtime_error("cannot make a host key");
  unsigned char* hash = nullptr;
  size_t length = 0;
  ssh_key pub = nullptr;
  if (ssh_pki_export_privkey_to_pubkey(key, &pub) != SSH_OK ||
      ssh_get_publickey_hash(pub, SSH_PUBLICKEY_HASH_SHA256, &hash, &length) != 0 ||
      length != impl_->hostKey.size()) {
    throw std::runtime_error("cannot digest the host key");
  }
  std::memcpy(impl_->hostKey.data(), hash, length);
  ssh_clean_pubkey_hash(&hash);
  ssh_key_free(pub);
  impl_->bind = ssh_bind_new();
  const int bindPort = port;
  // On import the bind object takes over the private key and ssh_bind_free releases it, so only
  // the public half is freed here.
  if (ssh_bind_options_set(impl_->bind, SSH_BIND_OPTIONS_BINDADDR, "127.0.0.1") != SSH_OK ||
      ssh_bind_options_set(impl_->bind, SSH_BIND_OPTIONS_BINDPORT, &bindPort) != SSH_OK ||
      ssh_bind_options_set(impl_->bind, SSH_BIND_OPTIONS_IMPORT_KEY, key) != SSH_OK ||
      ssh_bind_listen(impl_->bind) != SSH_OK) {
    throw std::runtime_error(std::string("cannot listen: ") + ssh_get_error(impl_->bind));
  }
  // Started last, when the port is already listening, so a client may connect as soon as the
  // constructor returns.
  impl_->acceptThread = std::thread([this] { impl_->Accept(); });
}

NetconfServer::~NetconfServer() {
  impl_->stopping = true;
  // Joined first: once the accept thread has ended, no further session threads can be added.
  impl_->acceptThread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    // Taken out under the lock but joined without it, because a session thread may need the same
    // mutex in Record to finish.
    threads.swap(impl_->sessionThreads);
  }
  for (auto& t : threads) t.join();
  // The accept thread polls this object's descriptor, so it is freed only after that thread is
  // gone.
  ssh_bind_free(impl_->bind);
}

network::Sha256 NetconfServer::HostKey() const { return impl_->hostKey; }

// This and the getters below return copies made under the lock, so a test can read them while
// sessions are still running.
int NetconfServer::Sessions() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->sessions;
}
std::vector<std::pair<std::string, std::string>> NetconfServer::Logins() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->logins;
}
std::vector<std::string> NetconfServer::Subsystems() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->subsystems;
}
std::vector<std::string> NetconfServer::ClientHellos() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->hellos;
}
std::vector<std::string> NetconfServer::Rpcs() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->rpcs;
}

}  // namespace hub::device::tsn::netconf::testing
