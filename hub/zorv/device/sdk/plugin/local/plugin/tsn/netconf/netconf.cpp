/*
 * Sends one request to a device over a fresh SSH connection and returns the inner XML of the
 * answer or an error text. ConfigDevice checks its arguments, fixes one deadline and hands both to
 * a single-use Exchange. Run then goes through fixed steps: connect, compare the host key, log in,
 * open the subsystem, swap hellos, send the rpc and read its reply. Each step returns at its first
 * failure, and the destructor of Exchange releases whatever had been opened by then. The deadline
 * is shared by the libssh time-outs, the read loop and the Watchdog thread.
 */
#include "hub/zorv/device/sdk/plugin/local/plugin/tsn/netconf/netconf.hpp"

#include <libssh/libssh.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stop_token>
#include <thread>

#include "hub/zorv/device/sdk/plugin/local/plugin/tsn/netconf/framing.hpp"

namespace hub::device::tsn::netconf {

namespace {

using Clock = std::chrono::steady_clock;

// Shared by the exchanges of the whole process, so two running at once still get different ids;
// the first id handed out is 1.
std::atomic<uint64_t> lastMessageId{0};

constexpr std::chrono::seconds kCleanupLimit{2};

// Ends the connection at the deadline whatever libssh is waiting for, so
// no step of the exchange outlives the time limit. It works on a duplicate
// of the socket's descriptor: libssh may close its own at any time, and the
// number could then name another file of the process.
class Watchdog {
 public:
  // A negative descriptor, or a dup that fails, leaves fd_ at -1: the thread still waits, but has
  // nothing to shut down.
  Watchdog(int fd, Clock::time_point deadline)
      : fd_(fd >= 0 ? dup(fd) : -1), thread_([this, deadline](std::stop_token stop) {
          std::unique_lock lock(mutex_);
          // The predicate is constantly false, so wait_until returns false both at the deadline
          // and on a stop request; stop_requested() tells the two apart.
          if (!wake_.wait_until(lock, stop, deadline, [] { return false; })) {
            if (!stop.stop_requested() && fd_ >= 0) shutdown(fd_, SHUT_RDWR);
          }
        }) {}
  // The stop request wakes the wait at once, and the join comes before close, so the thread cannot
  // call shutdown on a number that is already released.
  ~Watchdog() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }

 private:
  const int fd_;
  std::mutex mutex_;  // for wake_ only; guards nothing else
  std::condition_variable_any wake_;
  // Declared last: the thread starts inside the constructor and uses the members above, which must
  // exist by then.
  std::jthread thread_;
};

// Serves one Run. Both handles stay null until libssh has created them, which is how the
// destructor knows what to release after an early return.
class Exchange {
 public:
  Exchange(const std::string& address, const Options& options, Clock::time_point deadline)
      : address_(address), options_(options), deadline_(deadline), reader_(options.maxMessage) {}

  ~Exchange() {
    // Ending the channel and the connection is bounded too: by the deadline,
    // and by a short limit of its own once the answer is in.
    const auto cleanup = std::min(deadline_, Clock::now() + kCleanupLimit);
    // The channel belongs to the session and has to be freed before it.
    if (channel_ != nullptr) {
      if (ssh_channel_is_open(channel_) != 0) {
        SetTimeout(cleanup);
        ssh_channel_send_eof(channel_);
        ssh_channel_close(channel_);
      }
      ssh_channel_free(channel_);
    }
    if (session_ != nullptr) {
      SetTimeout(cleanup);
      ssh_disconnect(session_);
      // The watchdog covers the disconnect too. Its duplicate descriptor keeps the TCP connection
      // alive after libssh closes its own, so the connection ends only once this one is closed as
      // well.
      watchdog_.reset();
      ssh_free(session_);
    }
  }

  std::expected<std::string, std::string> Run(const std::string& user, const std::string& password, uint16_t port,
                                              const std::string& request) {
    session_ = ssh_new();
    if (session_ == nullptr) return std::unexpected("ssh: cannot create a session");
    // libssh reads option values through untyped pointers, so each variable needs the exact type
    // its option expects; that is why the 16-bit port is widened to unsigned int.
    const bool no = false;
    const int verbosity = SSH_LOG_NOLOG;
    const unsigned int sshPort = port;
    if (ssh_options_set(session_, SSH_OPTIONS_HOST, address_.c_str()) != 0 ||
        ssh_options_set(session_, SSH_OPTIONS_PORT, &sshPort) != 0 ||
        ssh_options_set(session_, SSH_OPTIONS_USER, user.c_str()) != 0 ||
        // Nothing of the hub's own SSH files: no configuration, no known
        // hosts (the device's key is checked against the settings below).
        ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no) != 0 ||
        ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") != 0 ||
        ssh_options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != 0 ||
        ssh_options_set(session_, SSH_OPTIONS_LOG_VERBOSITY, &verbosity) != 0) {
      return std::unexpected(Error("ssh: cannot set up the session"));
    }
    // libssh bounds the connection, the banner and the key exchange by the
    // timeout; from then on the watchdog bounds everything.
    SetTimeout();
    if (ssh_connect(session_) != SSH_OK) {
      return std::unexpected(Error("ssh: connect " + address_ + ":" + std::to_string(port)));
    }
    // The descriptor exists only after a successful connect, so the watchdog cannot start earlier.
    watchdog_.emplace(ssh_get_fd(session_), deadline_);
    // Must stay ahead of the login: the next step hands the password to whoever holds this key.
    if (auto trusted = CheckHostKey(); !trusted) return std::unexpected(trusted.error());
    SetTimeout();
    // With a null user name libssh takes the one set through SSH_OPTIONS_USER.
    const int auth = ssh_userauth_password(session_, nullptr, password.c_str());
    // SSH_AUTH_ERROR is a failure of the exchange itself and gets libssh's text or the time-out;
    // other results, such as a denial, mean the login was not accepted.
    if (auth != SSH_AUTH_SUCCESS) {
      return std::unexpected(auth == SSH_AUTH_ERROR ? Error("ssh: authentication")
                                                    : "ssh: authentication failed for user " + user);
    }
    channel_ = ssh_channel_new(session_);
    if (channel_ == nullptr) return std::unexpected(Error("ssh: channel"));
    SetTimeout();
    if (ssh_channel_open_session(channel_) != SSH_OK) return std::unexpected(Error("ssh: open channel"));
    SetTimeout();
    if (ssh_channel_request_subsystem(channel_, "netconf") != SSH_OK) {
      return std::unexpected(Error("ssh: netconf subsystem"));
    }

    // Hellos use end-of-message framing in both directions, because the framing for the rest is
    // known only after the device's hello is parsed.
    if (auto sent = Write(Frame(Framing::EndOfMessage, ClientHello())); !sent) return std::unexpected(sent.error());
    auto helloText = Read();
    if (!helloText) return std::unexpected(helloText.error());
    auto hello = ParseHello(*helloText);
    if (!hello) return std::unexpected(hello.error());
    const Framing framing = hello->base11 ? Framing::Chunked : Framing::EndOfMessage;
    // Has to come between the two reads: the hello must be read before the switch, the reply after
    // it.
    reader_.SetFraming(framing);

    // Kept in a local, since another thread may advance the counter before the reply is matched
    // against this id.
    const uint64_t id = ++lastMessageId;
    if (auto sent = Write(Frame(framing, BuildRpc(id, request))); !sent) return std::unexpected(sent.error());
    auto reply = Read();
    if (!reply) return std::unexpected(reply.error());
    return ParseRpcReply(*reply, id);
  }

 private:
  bool Expired() const { return Clock::now() >= deadline_; }

  // Whole seconds, rounded down: a limit of 1500 ms reads as "1 s".
  std::string TimedOut() const {
    return "netconf: no answer from " + address_ + " within " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(options_.timeLimit).count()) + " s";
  }

  // Past the deadline libssh's text would only describe the connection the watchdog cut, so the
  // time-out is reported instead, whatever step failed.
  std::string Error(const std::string& what) const {
    if (Expired()) return TimedOut();
    return what + ": " + ssh_get_error(session_);
  }

  // Each blocking libssh call may take what is left of the time limit, and
  // a little more: libssh counts its time-out in whole milliseconds from its
  // own start, so it could give up just before the deadline and its own
  // error would stand for ours. The watchdog ends the connection at the
  // deadline itself.
  void SetTimeout() { SetTimeout(deadline_ + std::chrono::milliseconds(100)); }
  // Splits the remaining time into the two options libssh adds up: 2.5 s becomes 2 and 500000. The
  // floor of 1000 microseconds keeps zero and negative values out when the moment has passed.
  void SetTimeout(Clock::time_point until) {
    if (session_ == nullptr) return;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now()).count();
    if (left < 1000) left = 1000;
    const long seconds = static_cast<long>(left / 1000000);
    const long micros = static_cast<long>(left % 1000000);
    ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &seconds);
    ssh_options_set(session_, SSH_OPTIONS_TIMEOUT_USEC, &micros);
  }

  std::expected<void, std::string> CheckHostKey() {
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(session_, &key) != SSH_OK) return std::unexpected(Error("ssh: host key"));
    unsigned char* hash = nullptr;
    size_t length = 0;
    const int rc = ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length);
    ssh_key_free(key);
    if (rc != 0 || hash == nullptr) return std::unexpected(Error("ssh: host key"));
    network::Sha256 digest{};
    // The length is checked before the copy, so memcpy reads and writes exactly digest.size()
    // bytes.
    const bool sized = length == digest.size();
    if (sized) std::memcpy(digest.data(), hash, digest.size());
    char* printable = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
    // Copied into a string so that both libssh buffers can be released ahead of the returns below,
    // which still quote the fingerprint.
    const std::string fingerprint = printable != nullptr ? printable : "";
    ssh_string_free_char(printable);
    ssh_clean_pubkey_hash(&hash);
    if (!sized) return std::unexpected("ssh: unexpected host key digest");
    if (!options_.hostKey) {
      return std::unexpected("ssh: the host key " + fingerprint + " of " + address_ +
                             " is not trusted: no fingerprint is set for this address in trustedDeviceHostKeys");
    }
    if (*options_.hostKey != digest) {
      return std::unexpected("ssh: the host key " + fingerprint + " of " + address_ +
                             " does not match the fingerprint set in trustedDeviceHostKeys");
    }
    return {};
  }

  std::expected<void, std::string> Write(const std::string& bytes) {
    SetTimeout();
    size_t done = 0;
    // libssh may take less than it was offered, so the loop advances by what was written. Pieces
    // are at most 1 MiB: 2.5 MiB goes out as 1, 1 and 0.5 if each is taken whole.
    while (done < bytes.size()) {
      if (Expired()) return std::unexpected(TimedOut());
      const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(bytes.size() - done, 1 << 20));
      const int n = ssh_channel_write(channel_, bytes.data() + done, piece);
      if (n == SSH_ERROR) return std::unexpected(Error("netconf: send"));
      done += static_cast<size_t>(n);
    }
    return {};
  }

  std::expected<std::string, std::string> Read() {
    char buffer[16384];
    while (true) {
      // Asked before the network, so a message already buffered is returned without waiting. An
      // error means broken framing or too many bytes; an empty optional means more bytes are
      // needed.
      auto message = reader_.Next();
      if (!message) return std::unexpected(message.error());
      if (*message) return std::move(**message);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      // Also keeps a negative value from reaching the read below, where libssh would take it as no
      // time limit.
      if (left <= 0) return std::unexpected(TimedOut());
      SetTimeout();
      const int n = ssh_channel_read_timeout(channel_, buffer, sizeof buffer, 0, static_cast<int>(left));
      if (n == SSH_ERROR) return std::unexpected(Error("netconf: receive"));
      if (n > 0) {
        reader_.Append(std::string_view(buffer, static_cast<size_t>(n)));
      } else if (ssh_channel_is_eof(channel_) != 0 || ssh_channel_is_closed(channel_) != 0) {
        // The watchdog's shutdown can look like the device hanging up, so the clock decides which
        // of the two is reported.
        return std::unexpected(Expired() ? TimedOut() : "netconf: the device ended the session");
      }
    }
  }

  const std::string address_;
  const Options options_;
  const Clock::time_point deadline_;
  FrameReader reader_;
  std::optional<Watchdog> watchdog_;
  ssh_session session_ = nullptr;
  ssh_channel channel_ = nullptr;
};

}  // namespace

std::expected<std::string, std::string> ConfigDevice(const std::string& address, const std::string& user,
                                                     const std::string& password, uint16_t port,
                                                     const std::string& request, const Options& options) {
  // Only the user name is required; a name with an empty password goes on to the login.
  if (user.empty()) {
    return std::unexpected(password.empty() ? "netconf credentials are empty" : "netconf user name is empty");
  }
  // libssh splits a host written as user@host, so text of that kind has to be stopped before it
  // becomes SSH_OPTIONS_HOST.
  if (!network::ValidDeviceAddress(address)) return std::unexpected("invalid device address \"" + address + "\"");
  // The time limit starts here. The destructor runs before the caller gets the result, so the call
  // may last up to kCleanupLimit longer than the answer took, still within the deadline.
  Exchange exchange(address, options, Clock::now() + options.timeLimit);
  return exchange.Run(user, password, port == 0 ? kDefaultPort : port, request);
}

}  // namespace hub::device::tsn::netconf
