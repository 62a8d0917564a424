/*
 * Runs a blocking HTTP/3 exchange over one UDP socket, with ngtcp2 for QUIC, GnuTLS for the
 * handshake and nghttp3 for the HTTP layer. Begin sets up the socket, the QUIC connection and the
 * TLS session, and sends the first flight; Fetch then loops over receiving, timers, submitting and
 * writing until each stream is done or the deadline passes. Packets fed to ngtcp2 come back as
 * callbacks, which pass stream bytes to nghttp3, whose own callbacks fill the responses. The
 * callbacks reach the shared state through a pointer to the Impl, so that object has to stay at
 * one address while the connection lives. The HTTP layer exists only once the handshake has
 * completed, and until then no request is submitted.
 */
#include "common/front/testing/h3client.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netdb.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace common::front::testing {

namespace {

using Clock = std::chrono::steady_clock;

ngtcp2_tstamp Now() {
  // ngtcp2 counts time in nanoseconds and expects it not to run backwards, hence the steady clock.
  // Every timestamp given to the connection has to come from here, because expiry times are
  // compared with it.
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

void Random(std::uint8_t* data, std::size_t size) { gnutls_rnd(GNUTLS_RND_RANDOM, data, size); }

}  // namespace

// Names are compared byte for byte, which works because HTTP/3 field names travel in lower case.
// The status is not found here, since recv_header stores ":status" as a number and not in fields.
std::string H3Response::Field(const std::string& name) const {
  for (const auto& [n, v] : fields) {
    if (n == name) return v;
  }
  return {};
}

// Holds the whole connection state. Streams are allocated one by one because nghttp3 keeps a raw
// pointer to each as its stream user data, and that pointer has to survive growth of the vector.
struct H3Client::Impl {
  struct Stream {
    // The position in requests and in result.responses, which is how a callback finds the response
    // to fill.
    std::size_t index = 0;
    std::int64_t id = -1;
    std::string body;   // the request's, alive until the stream ends
    bool hold = false;  // the stream stays open after the body
    bool cancel = false;
    int rounds = 0;  // writes since the request went out
    bool bodyGiven = false;
    bool raw = false;  // body goes out as it is, written yet or not
    bool rawWritten = false;
    // A QUIC stream has been opened and id is valid; before that id is -1 and Finish passes the
    // entry over.
    bool sent = false;
    // Nothing more is awaited: the answer is complete, the stream was closed or reset, or the
    // enough callback was satisfied. Fetch waits for this flag, not for response.complete.
    bool done = false;
  };

  Impl(std::string h, std::uint16_t p, H3Options o) : host(std::move(h)), port(p), options(std::move(o)) {}

  // Each handle starts as null, and fd as -1, so this also cleans up after a Begin that stopped
  // part way. The connection goes before the TLS session it refers to, and the session before the
  // credentials it was given.
  ~Impl() {
    if (h3 != nullptr) nghttp3_conn_del(h3);
    if (conn != nullptr) ngtcp2_conn_del(conn);
    if (tls != nullptr) gnutls_deinit(tls);
    if (credentials != nullptr) gnutls_certificate_free_credentials(credentials);
    if (fd >= 0) ::close(fd);
  }

  static Impl& Self(void* user) { return *static_cast<Impl*>(user); }

  // Returns at once when a connection exists, so Fetch can call it whether or not the caller
  // already did. It only writes and never reads, so the handshake cannot complete before Fetch's
  // loop receives packets.
  bool Begin() {
    if (conn != nullptr) return true;
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) {
      result.error = "cannot resolve " + host;
      return false;
    }
    // The first address found is the only one tried. It is copied out because freeaddrinfo
    // releases the list, and sockaddr_storage has room for either IPv4 or IPv6.
    std::memcpy(&remote, found->ai_addr, found->ai_addrlen);
    remoteLength = found->ai_addrlen;
    int family = found->ai_family;
    freeaddrinfo(found);
    fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Connecting a UDP socket sends nothing. It fixes the peer, so send and recv need no address,
    // and makes the kernel choose the local address that getsockname reads for the QUIC path.
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&remote), remoteLength) != 0) {
      result.error = std::string("socket: ") + std::strerror(errno);
      return false;
    }
    localLength = sizeof(local);
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength);

    ngtcp2_callbacks cb{};
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    // Counts the Retry for the result, then leaves the real work to the library's helper, which
    // derives new Initial keys for the connection ID the server chose.
    cb.recv_retry = [](ngtcp2_conn* c, const ngtcp2_pkt_hd* hd, void* user) {
      ++Self(user).result.retries;
      return ngtcp2_crypto_recv_retry_cb(c, hd, user);
    };
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](std::uint8_t* dest, std::size_t size, const ngtcp2_rand_ctx*) { Random(dest, size); };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length,
                                  void*) {
      cid->datalen = length;
      Random(cid->data, length);
      Random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
      return 0;
    };
    // A false return from OnHandshake becomes a callback failure, which makes ngtcp2_conn_read_pkt
    // fail and so ends Fetch with an error.
    cb.handshake_completed = [](ngtcp2_conn*, void* user) {
      return Self(user).OnHandshake() ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
    };
    cb.recv_stream_data = [](ngtcp2_conn* c, std::uint32_t flags, std::int64_t id, std::uint64_t,
                             const std::uint8_t* data, std::size_t size, void* user, void*) {
      auto& self = Self(user);
      auto n = nghttp3_conn_read_stream(self.h3, id, data, size, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
      if (n < 0) return NGTCP2_ERR_CALLBACK_FAILURE;
      // The count from nghttp3_conn_read_stream leaves out DATA payload, for which recv_data gives
      // credit separately. Both the stream's and the connection's window have to be extended, or
      // the server would stall once it had used up the initial limits.
      ngtcp2_conn_extend_max_stream_offset(c, id, static_cast<std::uint64_t>(n));
      ngtcp2_conn_extend_max_offset(c, static_cast<std::uint64_t>(n));
      return 0;
    };
    // nghttp3 refers to body bytes without copying them and has to learn which are acknowledged,
    // so that it can let go of them.
    cb.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t size,
                                     void* user, void*) {
      auto& self = Self(user);
      return self.h3 != nullptr && nghttp3_conn_add_ack_offset(self.h3, id, size) != 0
                 ? NGTCP2_ERR_CALLBACK_FAILURE
                 : 0;
    };
    cb.stream_close = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* user,
                         void*) {
      auto& self = Self(user);
      // Without an application error code the code argument has no meaning, so the close is passed
      // on as a normal one.
      if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) == 0) code = NGHTTP3_H3_NO_ERROR;
      if (self.h3 != nullptr) nghttp3_conn_close_stream(self.h3, id, code);
      self.Finish(id, false);
      return 0;
    };
    cb.stream_reset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* user, void*) {
      auto& self = Self(user);
      if (self.h3 != nullptr) nghttp3_conn_shutdown_stream_read(self.h3, id);
      self.Finish(id, true);
      return 0;
    };
    // Undoes the nghttp3_conn_block_stream call in Write: the server has granted more credit, so
    // nghttp3 may offer this stream's data again.
    cb.extend_max_stream_data = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
      auto& self = Self(user);
      return self.h3 != nullptr && nghttp3_conn_unblock_stream(self.h3, id) != 0 ? NGTCP2_ERR_CALLBACK_FAILURE
                                                                                 : 0;
    };

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = Now();
    // Converts milliseconds to ngtcp2's nanoseconds: the default of 10 s is 10,000 ms, times
    // 1,000,000 gives 10,000,000,000.
    settings.handshake_timeout = static_cast<ngtcp2_duration>(options.timeout.count()) * NGTCP2_MILLISECONDS;
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // Receive limits: 1 MiB for each stream, 4 MiB for the connection. "bidi_local" covers the
    // streams this client opens, which are the request streams.
    params.initial_max_stream_data_bidi_local = 1 << 20;
    params.initial_max_stream_data_uni = 1 << 20;
    params.initial_max_data = 4 << 20;
    // An HTTP/3 server needs three one-way streams: its control stream and the QPACK encoder and
    // decoder streams.
    params.initial_max_streams_uni = 3;
    params.max_idle_timeout = 30 * NGTCP2_SECONDS;

    ngtcp2_cid dcid{}, scid{};
    dcid.datalen = 18;
    Random(dcid.data, dcid.datalen);
    scid.datalen = 16;
    Random(scid.data, scid.datalen);
    ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local), localLength},
                     {reinterpret_cast<ngtcp2_sockaddr*>(&remote), remoteLength},
                     nullptr};
    if (ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                               nullptr, this) != 0) {
      result.error = "ngtcp2_conn_client_new failed";
      return false;
    }
    gnutls_certificate_allocate_credentials(&credentials);
    // QUIC requires TLS 1.3, so the other versions are switched off. It also has no use for the
    // middlebox compatibility mode or the EndOfEarlyData message, which are disabled too.
    if (gnutls_init(&tls, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA) != 0 ||
        gnutls_priority_set_direct(tls,
                                   "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
                                   "+CHACHA20-POLY1305:+AES-128-CCM:%DISABLE_TLS13_COMPAT_MODE",
                                   nullptr) != 0 ||
        ngtcp2_crypto_gnutls_configure_client_session(tls) != 0 ||
        gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, credentials) != 0) {
      result.error = "GnuTLS set-up failed";
      return false;
    }
    static const char kH3[] = "h3";
    // The length 2 leaves out the terminating zero, which is not part of the protocol name.
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kH3)), 2};
    gnutls_alpn_set_protocols(tls, &alpn, 1, 0);
    // The server name sent is "localhost" whatever host the socket connects to, so the server
    // picks its certificate for that name.
    gnutls_server_name_set(tls, GNUTLS_NAME_DNS, "localhost", 9);
    // The ngtcp2 helpers for GnuTLS find the connection through the session pointer, which has to
    // lead to this structure. It is a member because the session keeps its address.
    ref.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<Impl*>(r->user_data)->conn; };
    ref.user_data = this;
    gnutls_session_set_ptr(tls, &ref);
    ngtcp2_conn_set_tls_native_handle(conn, tls);
    // With no HTTP layer yet, this sends only the opening handshake packets.
    return Write();
  }

  // Called by ngtcp2 from inside ngtcp2_conn_read_pkt once the handshake completes. It creates the
  // HTTP layer, binds the client's control and QPACK streams, and submits the first requests.
  // Nothing is sent here; the Write that follows in Fetch's loop does that.
  bool OnHandshake() {
    unsigned count = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(tls, &count);
    if (certs != nullptr && count > 0)
      result.certificate.assign(reinterpret_cast<const char*>(certs[0].data), certs[0].size);
    nghttp3_callbacks cb{};
    cb.recv_header = [](nghttp3_conn*, std::int64_t, std::int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                        std::uint8_t, void* user, void* stream) {
      // Only streams submitted through nghttp3 carry a Stream pointer. A raw request has none, so
      // it gets no parsed response and only Finish can mark it done.
      if (stream == nullptr) return 0;
      auto& self = Self(user);
      auto& s = *static_cast<Stream*>(stream);
      auto n = nghttp3_rcbuf_get_buf(name);
      auto v = nghttp3_rcbuf_get_buf(value);
      // Copied at once, as the buffers belong to nghttp3 and no reference to them is taken.
      std::string key(reinterpret_cast<const char*>(n.base), n.len);
      std::string text(reinterpret_cast<const char*>(v.base), v.len);
      auto& response = self.result.responses[s.index];
      if (key == ":status") {
        response.status = std::atoi(text.c_str());
      } else {
        response.fields.emplace_back(std::move(key), std::move(text));
      }
      return 0;
    };
    cb.recv_data = [](nghttp3_conn*, std::int64_t id, const std::uint8_t* data, std::size_t size, void* user,
                      void* stream) {
      auto& self = Self(user);
      // Credit comes before the null check, so that even bytes nobody keeps are given back to the
      // connection's window.
      ngtcp2_conn_extend_max_stream_offset(self.conn, id, size);
      ngtcp2_conn_extend_max_offset(self.conn, size);
      if (stream == nullptr) return 0;
      auto& s = *static_cast<Stream*>(stream);
      auto& response = self.result.responses[s.index];
      response.body.append(reinterpret_cast<const char*>(data), size);
      if (!s.done && self.options.enough && self.options.enough(s.index, response.body)) {
        // Set before the stream is shut down, so that the close which follows is not recorded by
        // Finish as a reset. It also keeps enough from being called again, though data still in
        // flight goes on being appended.
        s.done = true;
        // Shutting down only the read side sends STOP_SENDING; the full shutdown also resets the
        // client's own sending side.
        if (self.options.stopSendingOnly) {
          ngtcp2_conn_shutdown_stream_read(self.conn, id, NGHTTP3_H3_REQUEST_CANCELLED);
        } else {
          ngtcp2_conn_shutdown_stream(self.conn, id, NGHTTP3_H3_REQUEST_CANCELLED);
        }
      }
      return 0;
    };
    // Gives credit for bytes nghttp3 held back while a header block waited for QPACK table
    // entries, and which nghttp3_conn_read_stream did not count at the time.
    cb.deferred_consume = [](nghttp3_conn*, std::int64_t id, std::size_t consumed, void* user, void*) {
      auto& self = Self(user);
      ngtcp2_conn_extend_max_stream_offset(self.conn, id, consumed);
      ngtcp2_conn_extend_max_offset(self.conn, consumed);
      return 0;
    };
    cb.end_stream = [](nghttp3_conn*, std::int64_t, void* user, void* stream) {
      if (stream == nullptr) return 0;
      auto& self = Self(user);
      auto& s = *static_cast<Stream*>(stream);
      self.result.responses[s.index].complete = true;
      s.done = true;
      return 0;
    };
    cb.reset_stream = [](nghttp3_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
      Self(user).Finish(id, true);
      return 0;
    };
    nghttp3_settings settings;
    nghttp3_settings_default(&settings);
    if (nghttp3_conn_client_new(&h3, &cb, &settings, nullptr, this) != 0) return false;
    // The control stream and both QPACK streams have to be bound before any request is submitted
    // or written.
    std::int64_t control = 0, encoder = 0, decoder = 0;
    if (ngtcp2_conn_open_uni_stream(conn, &control, nullptr) != 0 ||
        nghttp3_conn_bind_control_stream(h3, control) != 0 ||
        ngtcp2_conn_open_uni_stream(conn, &encoder, nullptr) != 0 ||
        ngtcp2_conn_open_uni_stream(conn, &decoder, nullptr) != 0 ||
        nghttp3_conn_bind_qpack_streams(h3, encoder, decoder) != 0) {
      return false;
    }
    handshaken = true;
    return SubmitRequests();
  }

  // Opens streams for the requests not yet sent, in order, and is called again on each pass of
  // Fetch's loop, so what cannot go now is tried later. False means nghttp3 refused a request;
  // having to wait still counts as success.
  bool SubmitRequests() {
    if (!handshaken) return true;
    for (auto& s : streams) {
      if (s->sent) continue;
      // A waiting request also holds back those after it. If request 2 of 0 to 3 has
      // afterPrevious, 0 and 1 go out, and 2 and 3 wait until both are done.
      if (requests[s->index].afterPrevious &&
          std::any_of(streams.begin(), streams.begin() + static_cast<std::ptrdiff_t>(s->index),
                      [](const auto& before) { return !before->done; })) {
        return true;
      }
      std::int64_t id = -1;
      if (ngtcp2_conn_open_bidi_stream(conn, &id, nullptr) != 0) return true;  // more when the server allows
      s->id = id;
      s->sent = true;
      const H3Request& r = requests[s->index];
      // Raw bytes bypass nghttp3, which is never told about this stream; Write sends them straight
      // through ngtcp2.
      if (!r.raw.empty()) {
        s->body = r.raw;
        s->raw = true;
        continue;
      }
      std::vector<nghttp3_nv> nva;
      // The entries only point at the strings, so those have to outlive the submit call. That is
      // why the pseudo-header names are static and the values are taken from requests by
      // reference.
      auto add = [&](const std::string& name, const std::string& value) {
        nva.push_back(nghttp3_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                                 reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())),
                                 name.size(), value.size(), NGHTTP3_NV_FLAG_NONE});
      };
      static const std::string kMethod = ":method", kScheme = ":scheme", kAuthority = ":authority",
                               kPath = ":path";
      add(kMethod, r.method);
      add(kScheme, r.scheme);
      add(kAuthority, r.authority);
      add(kPath, r.path);
      for (const auto& [name, value] : r.fields) add(name, value);
      // The repeats point at the one copy of the request's field, which
      // lives as long as the client.
      if (r.repeatLast != 0 && !r.fields.empty()) {
        // The flags are set before the entry is copied, so each repeat carries them. With
        // repeatLast at 3 the field goes out four times in all.
        nva.back().flags |= NGHTTP3_NV_FLAG_NO_COPY_NAME | NGHTTP3_NV_FLAG_NO_COPY_VALUE;
        nva.insert(nva.end(), r.repeatLast, nva.back());
      }
      nghttp3_data_reader reader{[](nghttp3_conn*, std::int64_t, nghttp3_vec* vec, std::size_t,
                                    std::uint32_t* flags, void*, void* stream) -> nghttp3_ssize {
        auto& st = *static_cast<Stream*>(stream);
        // Hands the body out once, in one piece. A held stream with nothing left to give reports
        // WOULDBLOCK instead of the end, which keeps it open without a FIN; otherwise EOF goes
        // along with the body.
        if (st.bodyGiven || (st.hold && st.body.empty())) return NGHTTP3_ERR_WOULDBLOCK;
        st.bodyGiven = true;
        if (!st.hold) *flags |= NGHTTP3_DATA_FLAG_EOF;
        if (st.body.empty()) return 0;
        vec[0].base = reinterpret_cast<std::uint8_t*>(st.body.data());
        vec[0].len = st.body.size();
        return 1;
      }};
      s->hold = r.holdOpen;
      s->cancel = r.cancel;
      // The reader runs later, during Write, and nghttp3 sends from this very buffer, so the body
      // must not be changed or moved once submitted.
      s->body = r.body;
      // Without a reader the request ends with its header block. A held request needs one even
      // when its body is empty, or the stream would be finished at once.
      if (nghttp3_conn_submit_request(h3, id, nva.data(), nva.size(),
                                      r.body.empty() && !r.holdOpen ? nullptr : &reader, s.get()) != 0) {
        return false;
      }
    }
    return true;
  }

  // Marks the stream as over, and its response as reset if it was neither complete nor already
  // done. A reset is often followed by a close for the same stream; the second call finds done set
  // and changes nothing.
  void Finish(std::int64_t id, bool reset) {
    for (auto& s : streams) {
      if (s->id != id || !s->sent) continue;
      auto& response = result.responses[s->index];
      if (reset && !response.complete && !s->done) response.reset = true;
      if (!response.complete && !s->done && !reset) response.reset = true;
      s->done = true;
    }
  }

  // Sends everything the connection may send now: raw bodies first, then what nghttp3 offers,
  // along with handshake data and acknowledgements. It has to follow each step that changes the
  // connection, since ngtcp2 only queues frames and never touches the socket.
  bool Write() {
    std::array<std::uint8_t, 1452> out{};
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info info{};
    const ngtcp2_tstamp now = Now();
    for (auto& s : streams) {
      if (!s->raw || s->rawWritten) continue;
      ngtcp2_vec data{reinterpret_cast<std::uint8_t*>(s->body.data()), s->body.size()};
      ngtcp2_ssize accepted = -1;
      auto n = ngtcp2_conn_writev_stream(conn, &ps.path, &info, out.data(), out.size(), &accepted,
                                         NGTCP2_WRITE_STREAM_FLAG_NONE, s->id, &data, 1, now);
      if (n < 0) return Fail(std::string("raw write: ") + ngtcp2_strerror(static_cast<int>(n)));
      if (accepted == static_cast<ngtcp2_ssize>(s->body.size())) s->rawWritten = true;
      if (n > 0) ::send(fd, out.data(), static_cast<std::size_t>(n), 0);
    }
    for (;;) {
      // Stream -1 with no data is what ngtcp2 takes as "no stream data", so packets with only
      // handshake or control frames still get written, even while h3 is null.
      std::int64_t stream = -1;
      int fin = 0;
      std::array<nghttp3_vec, 16> vec{};
      nghttp3_ssize count = 0;
      if (h3 != nullptr) {
        count = nghttp3_conn_writev_stream(h3, &stream, &fin, vec.data(), vec.size());
        if (count < 0) return Fail("nghttp3_conn_writev_stream failed");
      }
      // MORE lets ngtcp2 leave a packet open while it has room. It then returns WRITE_MORE, and
      // the loop fetches further stream data for the same packet.
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (fin != 0) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      ngtcp2_ssize accepted = -1;
      auto n = ngtcp2_conn_writev_stream(conn, &ps.path, &info, out.data(), out.size(), &accepted, flags,
                                         stream, reinterpret_cast<const ngtcp2_vec*>(vec.data()),
                                         static_cast<std::size_t>(count), now);
      if (n < 0) {
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          // The stream is out of flow control credit. nghttp3 must be told, or it would offer the
          // same stream again and the loop would never move on.
          nghttp3_conn_block_stream(h3, stream);
          continue;
        }
        if (n == NGTCP2_ERR_STREAM_SHUT_WR) {
          nghttp3_conn_shutdown_stream_write(h3, stream);
          continue;
        }
        if (n == NGTCP2_ERR_WRITE_MORE) {
          // Reports what went into the unfinished packet, so that nghttp3 offers the bytes after
          // it next time.
          nghttp3_conn_add_write_offset(h3, stream, static_cast<std::size_t>(accepted));
          continue;
        }
        return Fail(std::string("write: ") + ngtcp2_strerror(static_cast<int>(n)));
      }
      // accepted stays -1 when the packet took no stream data. Zero still counts, because a FIN
      // alone has to be reported as written.
      if (accepted >= 0 && h3 != nullptr)
        nghttp3_conn_add_write_offset(h3, stream, static_cast<std::size_t>(accepted));
      // Zero means there is nothing left to send, or that congestion control or pacing forbids
      // more for now.
      if (n == 0) return true;
      ::send(fd, out.data(), static_cast<std::size_t>(n), 0);
    }
  }

  // Keeps the first reason, as later errors tend to follow from it. The false result lets callers
  // return the call directly.
  bool Fail(std::string why) {
    if (result.error.empty()) result.error = std::move(why);
    return false;
  }

  bool AllDone() const {
    for (const auto& s : streams) {
      if (!s->done) return false;
    }
    return true;
  }

  // Element i of requests, streams and result.responses is the same request; SubmitRequests and
  // the callbacks rely on this, so streams has to be empty on entry. An early return hands back
  // the responses gathered so far, with the reason in error.
  H3Result Fetch(std::vector<H3Request> list) {
    requests = std::move(list);
    result.responses.resize(requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
      auto s = std::make_unique<Stream>();
      s->index = i;
      streams.push_back(std::move(s));
    }
    if (!Begin()) return result;
    if (!SubmitRequests() || !Write()) return result;
    const auto deadline = Clock::now() + options.timeout;
    std::array<std::uint8_t, 65536> buffer{};
    while (!AllDone()) {
      auto now = Clock::now();
      if (now >= deadline) {
        Fail("timed out");
        return result;
      }
      ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
      ngtcp2_tstamp ts = Now();
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      if (expiry != UINT64_MAX) {
        // Rounds up so that poll does not wake before the timer is due: 2,500,000 ns left gives 2
        // + 1 = 3 ms. A timer already due gives 0, and poll returns at once.
        auto until = std::chrono::milliseconds(expiry > ts ? (expiry - ts) / NGTCP2_MILLISECONDS + 1 : 0);
        wait = std::min(wait, until);
      }
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(wait.count()));
      // Takes every datagram waiting. The socket does not block, so recv fails once the queue is
      // empty, and that ends the loop.
      for (;;) {
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0) break;
        ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local), localLength},
                         {reinterpret_cast<ngtcp2_sockaddr*>(&remote), remoteLength},
                         nullptr};
        ngtcp2_pkt_info info{};
        int rv = ngtcp2_conn_read_pkt(conn, &path, &info, buffer.data(), static_cast<std::size_t>(n), Now());
        if (rv != 0) {
          ngtcp2_connection_close_error close;
          ngtcp2_conn_get_connection_close_error(conn, &close);
          // Tells a close sent by the server from a local failure. DRAINING means a
          // CONNECTION_CLOSE has arrived, even one whose code is 0.
          if (rv == NGTCP2_ERR_DRAINING || close.error_code != 0) {
            result.closed = true;
            result.closeCode = close.error_code;
          }
          Fail(std::string("connection ended: ") + ngtcp2_strerror(rv));
          return result;
        }
      }
      // Loss detection and idle timers run only when called for. Whatever this decides to send
      // again goes out with the Write below.
      if (ngtcp2_conn_get_expiry(conn) <= Now()) {
        int rv = ngtcp2_conn_handle_expiry(conn, Now());
        if (rv != 0) {
          Fail(std::string("connection ended: ") + ngtcp2_strerror(rv));
          return result;
        }
      }
      if (!SubmitRequests() || !Write()) return result;
      for (auto& s : streams) {
        // The count reaches 2 just once, so the reset goes out once. The first pass after
        // submission writes the request, and the second gives it up, unless the stream is already
        // done by then.
        if (!s->cancel || !s->sent || s->done || ++s->rounds != 2) continue;
        ngtcp2_conn_shutdown_stream_write(conn, s->id, NGHTTP3_H3_REQUEST_CANCELLED);
        // Flushes the RESET_STREAM now instead of waiting for the next pass.
        if (!Write()) return result;
      }
    }
    // A polite close, so that the server lets the connection go at once.
    std::array<std::uint8_t, 1452> out{};
    ngtcp2_connection_close_error close;
    ngtcp2_connection_close_error_default(&close);
    ngtcp2_connection_close_error_set_application_error(&close, NGHTTP3_H3_NO_ERROR, nullptr, 0);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    // Only this path sends a close; the returns on error above leave the server to its own
    // timeout.
    auto n =
        ngtcp2_conn_write_connection_close(conn, &ps.path, nullptr, out.data(), out.size(), &close, Now());
    if (n > 0) ::send(fd, out.data(), static_cast<std::size_t>(n), 0);
    return result;
  }

  std::string host;
  std::uint16_t port;
  H3Options options;
  int fd = -1;
  // Members and not locals of Begin, because the path built for each received packet points at
  // them.
  sockaddr_storage remote{}, local{};
  socklen_t remoteLength = 0, localLength = 0;
  ngtcp2_crypto_conn_ref ref{};
  ngtcp2_conn* conn = nullptr;
  nghttp3_conn* h3 = nullptr;
  gnutls_session_t tls = nullptr;
  gnutls_certificate_credentials_t credentials = nullptr;
  bool handshaken = false;
  std::vector<H3Request> requests;
  std::vector<std::unique_ptr<Stream>> streams;
  H3Result result;
};

H3Client::H3Client(std::string host, std::uint16_t port, H3Options options)
    : impl_(std::make_unique<Impl>(std::move(host), port, std::move(options))) {}

// Defined here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
H3Client::~H3Client() = default;

bool H3Client::Begin() { return impl_->Begin(); }

H3Result H3Client::Fetch(std::vector<H3Request> requests) { return impl_->Fetch(std::move(requests)); }

H3Result H3Fetch(const std::string& host, std::uint16_t port, std::vector<H3Request> requests,
                 H3Options options) {
  H3Client client(host, port, std::move(options));
  return client.Fetch(std::move(requests));
}

}  // namespace common::front::testing
