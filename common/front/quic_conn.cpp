// One QUIC connection: ngtcp2 with GnuTLS for the transport, nghttp3 for
// HTTP/3 on it, one timer for ngtcp2's expiry, and the requests (H3Stream)
// handed to the handler. Everything here runs on the connection's thread.
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "common/front/quic_internal.hpp"

namespace common::front::detail {

namespace {

// Answer bytes a request may have unacknowledged before its writer waits.
constexpr std::size_t kOutLimit = 256 * 1024;
// Datagrams sent in one go before the thread looks at anything else.
constexpr int kBurst = 64;

void Random(std::uint8_t* data, std::size_t size) { gnutls_rnd(GNUTLS_RND_RANDOM, data, size); }

// The key is the id's raw bytes cut at datalen, so zero bytes inside an id count and ids of
// different length stay apart.
std::string CidKey(const ngtcp2_cid& cid) {
  return std::string(reinterpret_cast<const char*>(cid.data), cid.datalen);
}

// ASCII letters alone, whatever the locale: 'C' becomes 'c', while digits, '-' and bytes above 127
// pass unchanged.
char Lower(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

}  // namespace

// ---------------------------------------------------------------- H3Stream

H3Stream::H3Stream(QuicConnection* connection, std::int64_t id, std::size_t context,
                   net::any_io_executor executor)
    : connection_(connection),
      id_(id),
      context_(context),
      fields_(connection->HeaderLimit()),
      signal_(std::move(executor)) {}

H3Stream::~H3Stream() = default;

// Cancelling makes a pending wait end with operation_aborted, which Read and Write take as a
// reason to look at their conditions again. With no wait pending it has no effect, so callers need
// not know whether someone waits.
void H3Stream::Wake() { signal_.cancel(); }

// A handler may hold the stream longer than the connection keeps it. The pointer goes before
// Abort, so that an onAbort callback which calls Reset returns at once instead of reaching into a
// connection that is letting go.
void H3Stream::Detach() {
  connection_ = nullptr;
  Abort();
}

// Wakes whoever waits and tells the handler through onAbort, at most once per callback set. Once
// outEnded_ is set the answer is complete as far as the handler goes, so there is nothing left to
// give up and the callback stays uncalled.
void H3Stream::Abort() {
  Wake();
  if (!onAbort || outEnded_) return;
  // Moved out and cleared before the call, so that a callback leading back here finds none and
  // does not run twice.
  auto call = std::move(onAbort);
  onAbort = nullptr;
  call();
}

// Interim answers are possible until Respond has been called; the final status closes that door.
bool H3Stream::Inform(unsigned status) {
  if (!Alive() || responded_) return false;
  return connection_->Inform(id_, status);
}

// Gives up the rest of the request body while the answer goes on. Buffered bytes go back to the
// connection's window, inEnded_ makes a later Read return 0 and H3RecvData discard late data, and
// stopped_ lets StreamReset tell the client's reaction from a cancelled request.
void H3Stream::StopReading() {
  if (!Alive() || inEnded_) return;
  connection_->DropInput(*this);
  inEnded_ = true;
  stopped_ = true;
  connection_->ShutdownRead(id_);
}

// Yields the number of bytes copied, 0 once the body has ended and the buffer is empty, or nullopt
// when the time ran out or the stream is gone. The timeout starts anew after each wake that
// brought nothing.
net::awaitable<std::optional<std::size_t>> H3Stream::Read(std::span<char> into,
                                                          std::chrono::milliseconds timeout) {
  while (Alive() && inBytes_ == 0 && !inEnded_) {
    // Woken (the timer cancelled) is what was waited for; the time running out is not.
    signal_.expires_after(timeout);
    auto [ec] = co_await signal_.async_wait(kTuple);
    if (ec != net::error::operation_aborted) co_return std::nullopt;
  }
  if (!Alive()) co_return std::nullopt;
  std::size_t done = 0;
  while (done < into.size() && !in_.empty()) {
    const std::string& front = in_.front();
    // inFront_ is how far the first piece has been read. With pieces of 5 and 10 bytes and room
    // for 8, the first gives 5 and is popped, the second gives 3, and inFront_ stays at 3 for the
    // next Read.
    std::size_t n = std::min(into.size() - done, front.size() - inFront_);
    std::memcpy(into.data() + done, front.data() + inFront_, n);
    done += n;
    inFront_ += n;
    if (inFront_ == front.size()) {
      in_.pop_front();
      inFront_ = 0;
    }
  }
  inBytes_ -= done;
  // What was read makes room in the flow-control windows again: a client
  // can be no further ahead than the handler.
  if (done > 0) connection_->Consumed(id_, done);
  co_return done;
}

// Sends status and fields; the body follows through Write, and End must finish it even when it is
// empty. responded_ is set before Submit, so a submission that fails is not tried a second time.
bool H3Stream::Respond(unsigned status, const std::vector<std::pair<std::string, std::string>>& fields) {
  if (!Alive() || responded_) return false;
  responded_ = true;
  return connection_->Submit(*this, status, fields);
}

// True means queued, not delivered. The limit is tested before the piece is added, so one piece
// may go past it: with 200 KiB outstanding, a piece of 100 KiB is taken at once, and the next
// Write waits until acknowledgements bring 300 KiB below 256 KiB.
net::awaitable<bool> H3Stream::Write(std::string data, std::chrono::milliseconds timeout) {
  if (!responded_ || outEnded_) co_return false;
  while (Alive() && outBytes_ >= kOutLimit) {
    signal_.expires_after(timeout);
    auto [ec] = co_await signal_.async_wait(kTuple);
    // Acknowledgements wake the wait and restart its time, so a slow client that keeps making
    // progress is not cut off here; one that lets a whole timeout pass without a wake loses the
    // stream.
    if (ec != net::error::operation_aborted) {
      Reset();
      co_return false;
    }
  }
  if (!Alive()) co_return false;
  // An empty piece is accepted without being queued, and it does not end the body; End does that.
  if (data.empty()) co_return true;
  outBytes_ += data.size();
  pending_.push_back(std::move(data));
  connection_->Resume(id_);
  co_return true;
}

// Marks the answer complete. Pieces still in pending_ go out first: H3ReadData reports the end
// when the queue is empty and outEnded_ is set, which is why the flag precedes Resume.
bool H3Stream::End() {
  if (!Alive() || !responded_ || outEnded_) return false;
  outEnded_ = true;
  connection_->Resume(id_);
  // A body the answer does not need any more is not waited for.
  StopReading();
  return true;
}

void H3Stream::Reset() {
  // Also after the client reset its side: ours must end too, or the stream
  // would hold its place among the connection's streams.
  if (connection_ == nullptr || reset_) return;
  // A flag of its own is needed, since failed_ may already be set by FailStream and this side
  // would then not be shut down.
  reset_ = true;
  failed_ = true;
  connection_->DropInput(*this);
  connection_->ShutdownStream(id_, NGHTTP3_H3_INTERNAL_ERROR);
  // Last, because onAbort runs the handler's code; by now the flags are set and the stream is shut
  // down, so a nested Reset returns at once.
  Abort();
}

// ---------------------------------------------------------------- callbacks

struct QuicConnection::Callbacks {
  // The user pointer is the connection itself, given to ngtcp2 in Init and to nghttp3 in
  // SetUpHttp3.
  static QuicConnection& Self(void* user) { return *static_cast<QuicConnection*>(user); }

  // The TLS side knows just the session; its session pointer leads to ref_, and from there to the
  // ngtcp2 connection.
  static ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<QuicConnection*>(ref->user_data)->conn_;
  }

  static void Rand(std::uint8_t* dest, std::size_t size, const ngtcp2_rand_ctx*) { Random(dest, size); }

  // Makes a further id under which the client may address this connection. The reset token is
  // derived from the id and the server's secret, so it can be computed again from the id alone.
  // Binding makes the id known to the server, and the copy in ids_ lets Close take the binding
  // back.
  static int NewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length,
                             void* user) {
    auto& self = Self(user);
    cid->datalen = length;
    Random(cid->data, length);
    if (ngtcp2_crypto_generate_stateless_reset_token(token, self.shared_->secret.data(),
                                                     self.shared_->secret.size(), cid) != 0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    std::string key = CidKey(*cid);
    self.ids_.push_back(key);
    self.shared_->Bind(std::move(key), self.shared_from_this());
    return 0;
  }

  // Both places are cleared, so that ids_ keeps matching what is bound for this connection.
  static int RemoveConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    auto& self = Self(user);
    std::string key = CidKey(*cid);
    self.shared_->Unbind(key);
    std::erase(self.ids_, key);
    return 0;
  }

  static int HandshakeCompleted(ngtcp2_conn*, void* user) {
    auto& self = Self(user);
    // The flag makes the shared count go down once per connection, either here or in Close when
    // the handshake did not finish.
    if (self.handshaking_) {
      self.handshaking_ = false;
      --self.shared_->handshakes;
    }
    // HTTP/3 starts here because its streams can be opened once the client's transport parameters,
    // with their stream limits, are known.
    return self.SetUpHttp3() ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
  }

  static int RecvStreamData(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                            const std::uint8_t* data, std::size_t size, void* user, void*) {
    auto& self = Self(user);
    if (self.h3_ == nullptr) return NGTCP2_ERR_CALLBACK_FAILURE;
    auto consumed =
        nghttp3_conn_read_stream(self.h3_, id, data, size, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
    if (consumed < 0) {
      // The HTTP/3 code cannot travel through ngtcp2's return value, so it is kept in closeError_.
      // OnPacket finds it there after ngtcp2_conn_read_pkt fails and closes with an application
      // error instead of a transport one.
      self.closeError_ = nghttp3_err_infer_quic_app_error_code(static_cast<int>(consumed));
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // Heads far past the limit end here, outside nghttp3's own reading:
    // whatever more the client sends of them is dropped undecoded.
    for (std::int64_t overrun : std::exchange(self.overrun_, {})) {
      self.ShutdownStream(overrun, NGHTTP3_H3_EXCESSIVE_LOAD);
    }
    // What nghttp3 took for itself (frames, QPACK); a body's bytes count
    // once the handler has read them.
    ngtcp2_conn_extend_max_stream_offset(conn, id, static_cast<std::uint64_t>(consumed));
    ngtcp2_conn_extend_max_offset(conn, static_cast<std::uint64_t>(consumed));
    return 0;
  }

  // Passes transport acknowledgements on to nghttp3, which separates frame bytes from body bytes
  // and reports the latter through H3AckedData.
  static int AckedStreamDataOffset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t size,
                                   void* user, void*) {
    auto& self = Self(user);
    if (self.h3_ != nullptr && nghttp3_conn_add_ack_offset(self.h3_, id, size) != 0)
      return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
  }

  static int StreamClose(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                         void* user, void*) {
    auto& self = Self(user);
    // A request stream that ends makes room for the next: ngtcp2 leaves
    // the count of the client's streams to us. While its handler still
    // works (the client reset the stream before the handler noticed), the
    // room stays taken, or resets would let work pile up without bound.
    if ((id & 0x3) == 0) {
      auto found = self.streams_.find(id);
      if (found != self.streams_.end() && found->second->handling_) {
        // The debt is paid by the coroutine in StartRequest when the handler returns. This has to
        // be settled before DropStream below removes the entry that tells whether a handler still
        // runs.
        found->second->placeOwed_ = true;
      } else {
        ngtcp2_conn_extend_max_streams_bidi(conn, 1);
      }
    }
    // Without this flag ngtcp2 has no application code to report, so the close counts as one
    // without error.
    if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) == 0) code = NGHTTP3_H3_NO_ERROR;
    if (self.h3_ != nullptr) {
      int rv = nghttp3_conn_close_stream(self.h3_, id, code);
      // A stream nghttp3 does not know is no failure. When it does know it, H3StreamClose may
      // already have dropped the entry, and the DropStream below then finds nothing to do.
      if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    self.DropStream(id);
    return 0;
  }

  static int StreamReset(ngtcp2_conn* conn, std::int64_t id, std::uint64_t, std::uint64_t, void* user,
                         void*) {
    auto& self = Self(user);
    if (self.h3_ != nullptr && nghttp3_conn_shutdown_stream_read(self.h3_, id) != 0)
      return NGTCP2_ERR_CALLBACK_FAILURE;
    // After we asked for no more of the body, a reset is the client's
    // answer to that, and the request's answer still goes out.
    auto found = self.streams_.find(id);
    if (found != self.streams_.end() && found->second->stopped_) return 0;
    // Else the client gave the request up: the answer goes too, handler or
    // not, so that the stream ends and frees its place.
    ngtcp2_conn_shutdown_stream_write(conn, id, NGHTTP3_H3_REQUEST_CANCELLED);
    // The entry stays in streams_ until StreamClose, which needs it to see whether the handler
    // still holds the place.
    self.FailStream(id);
    return 0;
  }

  // Called when this side stops reading a stream (not when the client asks
  // us to stop sending: ngtcp2 resets our side then, and the stream closes).
  static int StreamStopSending(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
    auto& self = Self(user);
    if (self.h3_ != nullptr && nghttp3_conn_shutdown_stream_read(self.h3_, id) != 0)
      return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
  }

  // nghttp3 is told the new limit as the client learns it. Before the handshake is done there is
  // no h3_; SetUpHttp3 then sets the starting value itself.
  static int ExtendMaxRemoteStreamsBidi(ngtcp2_conn*, std::uint64_t max, void* user) {
    auto& self = Self(user);
    if (self.h3_ != nullptr) nghttp3_conn_set_max_client_streams_bidi(self.h3_, max);
    return 0;
  }

  // The client has opened the stream's window further. This undoes the nghttp3_conn_block_stream
  // in WriteAll; without it the stream would not be offered for writing again.
  static int ExtendMaxStreamData(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
    auto& self = Self(user);
    if (self.h3_ != nullptr && nghttp3_conn_unblock_stream(self.h3_, id) != 0)
      return NGTCP2_ERR_CALLBACK_FAILURE;
    return 0;
  }

  // nghttp3

  static int H3AckedData(nghttp3_conn*, std::int64_t, std::uint64_t size, void*, void* stream) {
    if (stream == nullptr) return 0;
    auto& s = *static_cast<H3Stream*>(stream);
    while (size > 0 && !s.inflight_.empty()) {
      std::size_t left = s.inflight_.front().size() - s.inflightAcked_;
      std::size_t n = std::min<std::uint64_t>(left, size);
      size -= n;
      s.inflightAcked_ += n;
      s.outBytes_ -= n;
      if (s.inflightAcked_ == s.inflight_.front().size()) {
        s.inflight_.pop_front();
        s.inflightAcked_ = 0;
      }
    }
    // A Write held back by kOutLimit checks again whether there is room.
    s.Wake();
    return 0;
  }

  static int H3StreamClose(nghttp3_conn*, std::int64_t id, std::uint64_t, void* user, void*) {
    auto& self = Self(user);
    self.DropStream(id);
    return 0;
  }

  static int H3RecvData(nghttp3_conn*, std::int64_t, const std::uint8_t* data, std::size_t size, void* user,
                        void* stream) {
    if (size == 0) return 0;
    auto& self = Self(user);
    auto* held = static_cast<H3Stream*>(stream);
    if (held == nullptr || held->failed_ || held->inEnded_) {
      // No one reads it: its room goes back at once.
      ngtcp2_conn_extend_max_offset(self.conn_, size);
      return 0;
    }
    auto& s = *held;
    // Copied, because the data belongs to the packet being read and is gone after the callback.
    s.in_.emplace_back(reinterpret_cast<const char*>(data), size);
    s.inBytes_ += size;
    s.Wake();
    return 0;
  }

  // Stream data held back until QPACK table entries arrive was not in the count RecvStreamData
  // credited; nghttp3 reports it here once it has been processed, and both windows get it back.
  static int H3DeferredConsume(nghttp3_conn*, std::int64_t id, std::size_t consumed, void* user, void*) {
    auto& self = Self(user);
    ngtcp2_conn_extend_max_stream_offset(self.conn_, id, consumed);
    ngtcp2_conn_extend_max_offset(self.conn_, consumed);
    return 0;
  }

  static int H3BeginHeaders(nghttp3_conn* h3, std::int64_t id, void* user, void*) {
    auto& self = Self(user);
    auto stream = std::make_shared<H3Stream>(&self, id, self.context_, self.ioc_.get_executor());
    stream->peer_ = self.peer_;
    // nghttp3 keeps a bare pointer and hands it to the later callbacks. The shared pointer put in
    // streams_ below is what keeps the object alive until the stream closes.
    nghttp3_conn_set_stream_user_data(h3, id, stream.get());
    // A head must end within its time, as over TCP: one that never does
    // would hold its fields and a stream for as long as the client likes.
    stream->signal_.expires_after(self.shared_->options.headerTimeout);
    // The weak pointer keeps the timer from holding a dropped stream. Testing headDone_ besides ec
    // matters when the time runs out just before StartRequest cancels: the completion is then
    // already queued without an error.
    stream->signal_.async_wait([held = std::weak_ptr<H3Stream>(stream)](const beast::error_code& ec) {
      auto s = held.lock();
      if (ec || !s || s->headDone_ || !s->Alive()) return;
      s->failed_ = true;
      s->connection_->ShutdownStream(s->id_, NGHTTP3_H3_REQUEST_INCOMPLETE);
    });
    self.streams_[id] = std::move(stream);
    return 0;
  }

  static int H3RecvHeader(nghttp3_conn*, std::int64_t id, std::int32_t, nghttp3_rcbuf* name,
                          nghttp3_rcbuf* value, std::uint8_t, void* user, void* stream) {
    if (stream == nullptr) return 0;
    auto& s = *static_cast<H3Stream*>(stream);
    if (s.failed_) return 0;
    auto n = nghttp3_rcbuf_get_buf(name);
    auto v = nghttp3_rcbuf_get_buf(value);
    s.fields_.Add(std::string_view(reinterpret_cast<const char*>(n.base), n.len),
                  std::string_view(reinterpret_cast<const char*>(v.base), v.len));
    if (s.fields_.FarTooLarge()) {
      s.failed_ = true;
      // The id is only noted here; RecvStreamData shuts the stream down after nghttp3 has
      // returned. A list is needed because data on the QPACK encoder stream can release held-back
      // heads of other streams.
      Self(user).overrun_.push_back(id);
    }
    return 0;
  }

  static int H3EndHeaders(nghttp3_conn*, std::int64_t id, int, void* user, void* stream) {
    auto& self = Self(user);
    if (stream == nullptr) return 0;
    auto found = self.streams_.find(id);
    if (found == self.streams_.end()) return 0;
    // The shared pointer is taken from the map, not the bare one from nghttp3, since the handler's
    // coroutine must share ownership.
    self.StartRequest(found->second);
    return 0;
  }

  static int H3EndStream(nghttp3_conn*, std::int64_t, void*, void* stream) {
    if (stream == nullptr) return 0;
    auto& s = *static_cast<H3Stream*>(stream);
    // Read returns what is still buffered first and reports the end, as 0 bytes, after that.
    s.inEnded_ = true;
    s.Wake();
    return 0;
  }

  static int H3StopSending(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
    auto& self = Self(user);
    ngtcp2_conn_shutdown_stream_read(self.conn_, id, code);
    return 0;
  }

  static int H3ResetStream(nghttp3_conn*, std::int64_t id, std::uint64_t code, void* user, void*) {
    auto& self = Self(user);
    ngtcp2_conn_shutdown_stream_write(self.conn_, id, code);
    return 0;
  }

  // nghttp3 pulls body data from here while WriteAll runs. Each piece moves from pending_ to
  // inflight_ and stays there until H3AckedData has seen it acknowledged, so outBytes_ does not
  // change here.
  static nghttp3_ssize H3ReadData(nghttp3_conn*, std::int64_t, nghttp3_vec* vec, std::size_t count,
                                  std::uint32_t* flags, void*, void* stream) {
    if (stream == nullptr) return NGHTTP3_ERR_CALLBACK_FAILURE;
    auto& s = *static_cast<H3Stream*>(stream);
    std::size_t n = 0;
    while (n < count && !s.pending_.empty()) {
      s.inflight_.push_back(std::move(s.pending_.front()));
      s.pending_.pop_front();
      // A deque keeps its elements in place as it grows at either end, so
      // nghttp3 may point into them until they are acknowledged.
      vec[n].base = reinterpret_cast<std::uint8_t*>(s.inflight_.back().data());
      vec[n].len = s.inflight_.back().size();
      ++n;
    }
    // The end can go along with the last pieces or alone with n at 0.
    if (s.pending_.empty() && s.outEnded_) {
      *flags |= NGHTTP3_DATA_FLAG_EOF;
    } else if (n == 0) {
      // Tells nghttp3 to leave this stream out until Resume; returning 0 without the end flag
      // would not park it.
      return NGHTTP3_ERR_WOULDBLOCK;
    }
    return static_cast<nghttp3_ssize>(n);
  }
};

// ---------------------------------------------------------------- QuicConnection

QuicConnection::QuicConnection(std::shared_ptr<QuicServer::Shared> shared, std::size_t context,
                               SocketAddress remote, std::string peer)
    : shared_(std::move(shared)),
      context_(context),
      ioc_(*shared_->contexts[context]),
      remote_(remote),
      peer_(std::move(peer)),
      timer_(ioc_) {}

// Streams are detached first, since handlers may still hold them. The null checks cover an Init
// that failed halfway, and the TLS session goes after the ngtcp2 connection that refers to it.
QuicConnection::~QuicConnection() {
  for (auto& [id, stream] : streams_) stream->Detach();
  if (h3_ != nullptr) nghttp3_conn_del(h3_);
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (tls_ != nullptr) gnutls_deinit(tls_);
}

// Builds the ngtcp2 connection and its TLS session, then binds the ids. The object must already be
// owned by a shared_ptr, for Close and the bindings call shared_from_this. Each failure goes
// through Close, which lowers the shared counts, so the caller must have raised them before.
bool QuicConnection::Init(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* odcid) {
  const QuicOptions& o = shared_->options;
  ngtcp2_callbacks cb{};
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = Callbacks::Rand;
  cb.get_new_connection_id = Callbacks::NewConnectionId;
  cb.remove_connection_id = Callbacks::RemoveConnectionId;
  cb.handshake_completed = Callbacks::HandshakeCompleted;
  cb.recv_stream_data = Callbacks::RecvStreamData;
  cb.acked_stream_data_offset = Callbacks::AckedStreamDataOffset;
  cb.stream_close = Callbacks::StreamClose;
  cb.stream_reset = Callbacks::StreamReset;
  cb.stream_stop_sending = Callbacks::StreamStopSending;
  cb.extend_max_remote_streams_bidi = Callbacks::ExtendMaxRemoteStreamsBidi;
  cb.extend_max_stream_data = Callbacks::ExtendMaxStreamData;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = QuicNow();
  settings.max_tx_udp_payload_size = kMaxPacket;
  // ngtcp2 counts in nanoseconds: 10000 ms times NGTCP2_MILLISECONDS is 10,000,000,000.
  settings.handshake_timeout = static_cast<ngtcp2_duration>(o.handshakeTimeout.count()) * NGTCP2_MILLISECONDS;
  // The windows stay what they are: no growth past the configured bound.
  settings.max_window = o.connectionWindow;
  settings.max_stream_window = o.streamWindow;
  if (odcid != nullptr) settings.token = hd.token;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = o.streamWindow;
  params.initial_max_stream_data_bidi_remote = o.streamWindow;
  params.initial_max_stream_data_uni = o.streamWindow;
  params.initial_max_data = o.connectionWindow;
  params.initial_max_streams_bidi = o.maxStreams;
  // The client's control stream and its two QPACK streams.
  params.initial_max_streams_uni = 3;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(o.idleTimeout.count()) * NGTCP2_MILLISECONDS;
  params.active_connection_id_limit = 4;
  params.stateless_reset_token_present = 1;
  // odcid is set when the client came back after a Retry. Its packet is then addressed to the id
  // chosen in that Retry, and the client checks that both ids are named here; otherwise it gives
  // up the handshake. Without a Retry the packet's own destination id is the original one.
  if (odcid != nullptr) {
    params.original_dcid = *odcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
  } else {
    params.original_dcid = hd.dcid;
  }

  // The server's first id is made before the connection, because its reset token travels in the
  // transport parameters passed along below.
  ngtcp2_cid scid{};
  scid.datalen = kCidLength;
  Random(scid.data, scid.datalen);
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, shared_->secret.data(),
                                                   shared_->secret.size(), &scid) != 0) {
    Close();
    return false;
  }

  ngtcp2_path path{};
  path.local.addr = shared_->local.Get();
  path.local.addrlen = shared_->local.length;
  path.remote.addr = remote_.Get();
  path.remote.addrlen = remote_.length;
  if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr,
                             this) != 0) {
    Close();
    return false;
  }

  if (gnutls_init(&tls_, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA) != 0 ||
      gnutls_priority_set(tls_, shared_->priority) != 0 ||
      ngtcp2_crypto_gnutls_configure_server_session(tls_) != 0 ||
      gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, shared_->credentials) != 0) {
    Close();
    return false;
  }
  static const char kH3[] = "h3";
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kH3)), 2};
  // Mandatory: a client that does not offer h3 fails the handshake. The length of 2 leaves out the
  // terminating zero.
  gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  ref_.get_conn = Callbacks::GetConn;
  ref_.user_data = this;
  // The session stores the address, not a copy, so ref_ is a member and lives as long as the
  // session.
  gnutls_session_set_ptr(tls_, &ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);

  // The client keeps its first id until it hears from us.
  ids_.push_back(CidKey(hd.dcid));
  ids_.push_back(CidKey(scid));
  // Comes last, so that no id leads to a connection that is only half set up. From here on the
  // bindings share ownership, until Close removes them.
  for (const auto& id : ids_) shared_->Bind(id, shared_from_this());
  return true;
}

// Runs inside ngtcp2's handshake callback. On false the callback fails and the connection closes;
// an h3_ already made is left to the destructor.
bool QuicConnection::SetUpHttp3() {
  nghttp3_callbacks cb{};
  cb.acked_stream_data = Callbacks::H3AckedData;
  cb.stream_close = Callbacks::H3StreamClose;
  cb.recv_data = Callbacks::H3RecvData;
  cb.deferred_consume = Callbacks::H3DeferredConsume;
  cb.begin_headers = Callbacks::H3BeginHeaders;
  cb.recv_header = Callbacks::H3RecvHeader;
  cb.end_headers = Callbacks::H3EndHeaders;
  cb.stop_sending = Callbacks::H3StopSending;
  cb.end_stream = Callbacks::H3EndStream;
  cb.reset_stream = Callbacks::H3ResetStream;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  // Beyond the limit the decoder still works through the head (it must,
  // for the dynamic table), but keeps nothing of it.
  settings.max_field_section_size = shared_->options.headerLimit;
  settings.qpack_max_dtable_capacity = 4096;
  settings.qpack_blocked_streams = 16;
  if (nghttp3_conn_server_new(&h3_, &cb, &settings, nullptr, this) != 0) return false;
  nghttp3_conn_set_max_client_streams_bidi(h3_, shared_->options.maxStreams);
  // The server's own three one-way streams. nghttp3 cannot send anything before it knows which ids
  // carry its control data and QPACK instructions.
  std::int64_t control = 0, encoder = 0, decoder = 0;
  if (ngtcp2_conn_open_uni_stream(conn_, &control, nullptr) != 0 ||
      nghttp3_conn_bind_control_stream(h3_, control) != 0 ||
      ngtcp2_conn_open_uni_stream(conn_, &encoder, nullptr) != 0 ||
      ngtcp2_conn_open_uni_stream(conn_, &decoder, nullptr) != 0 ||
      nghttp3_conn_bind_qpack_streams(h3_, encoder, decoder) != 0) {
    return false;
  }
  return true;
}

void QuicConnection::OnPacket(std::vector<std::uint8_t> packet, SocketAddress from) {
  if (closed_) return;
  ngtcp2_path path{};
  path.local.addr = shared_->local.Get();
  path.local.addrlen = shared_->local.length;
  path.remote.addr = from.Get();
  path.remote.addrlen = from.length;
  ngtcp2_pkt_info info{};
  // This call runs most of the callbacks above. The path carries the address the packet came from,
  // not remote_, so ngtcp2 notices when the client's address changes.
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &info, packet.data(), packet.size(), QuicNow());
  if (rv != 0) {
    // Draining (the client closed), or nothing worth an answer: the
    // connection goes without a word.
    if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_RETRY) {
      Close();
    } else {
      // A set closeError_ means nghttp3 refused the data, and the close carries that code;
      // otherwise rv is turned into a transport error.
      Fail(rv, closeError_ != 0);
    }
    return;
  }
  // Reading and writing both change ngtcp2's next deadline, so the timer is set after them, and
  // not at all if WriteAll closed the connection.
  if (WriteAll()) ArmTimer();
}

// nghttp3 chooses the stream and its data, ngtcp2 packs them into packets. Returns false if the
// connection is closed or failed on the way, true if the caller should arm the timer.
bool QuicConnection::WriteAll() {
  // Cleared first, so that a ScheduleWrite made while this runs posts a new round instead of being
  // swallowed.
  writeQueued_ = false;
  if (closed_) return false;
  std::array<std::uint8_t, kMaxPacket> out{};
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info info{};
  const ngtcp2_tstamp now = QuicNow();
  for (int sent = 0; sent < kBurst;) {
    // With stream at -1 ngtcp2 is asked for a packet without stream data, which is how
    // acknowledgements and window updates get out when there is no body to send.
    std::int64_t stream = -1;
    int fin = 0;
    std::array<nghttp3_vec, 16> vec{};
    nghttp3_ssize count = 0;
    if (h3_ != nullptr) {
      count = nghttp3_conn_writev_stream(h3_, &stream, &fin, vec.data(), vec.size());
      if (count < 0) {
        closeError_ = nghttp3_err_infer_quic_app_error_code(static_cast<int>(count));
        Fail(static_cast<int>(count), true);
        return false;
      }
    }
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (fin != 0) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    // Stays -1 if the packet took no stream data. 0 is a real result, such as a lone end of
    // stream, and nghttp3 must hear of it too, hence the >= 0 below.
    ngtcp2_ssize accepted = -1;
    auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &info, out.data(), out.size(), &accepted, flags,
                                       stream, reinterpret_cast<const ngtcp2_vec*>(vec.data()),
                                       static_cast<std::size_t>(count), now);
    if (n < 0) {
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        // Takes the stream out of nghttp3's choice until ExtendMaxStreamData; otherwise the loop
        // would be offered the same stream again without end.
        nghttp3_conn_block_stream(h3_, stream);
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR) {
        // The client asked us to stop sending (ngtcp2 reset our side): the
        // handler learns now instead of writing into the void.
        nghttp3_conn_shutdown_stream_write(h3_, stream);
        FailStream(stream);
        continue;
      }
      // The packet in out has room left and is not finished. The next turn must pass the same
      // buffer and may add another stream's data, so a small answer on stream 0 and one on stream
      // 4 can share a datagram.
      if (n == NGTCP2_ERR_WRITE_MORE) {
        if (nghttp3_conn_add_write_offset(h3_, stream, static_cast<std::size_t>(accepted)) != 0) {
          Fail(NGTCP2_ERR_INTERNAL, false);
          return false;
        }
        continue;
      }
      Fail(static_cast<int>(n), false);
      return false;
    }
    if (accepted >= 0 && h3_ != nullptr &&
        nghttp3_conn_add_write_offset(h3_, stream, static_cast<std::size_t>(accepted)) != 0) {
      Fail(NGTCP2_ERR_INTERNAL, false);
      return false;
    }
    // Nothing to send, or congestion control holds it back; a later packet or the timer takes it
    // up again.
    if (n == 0) return true;
    shared_->Send(ps.path.remote, out.data(), static_cast<std::size_t>(n));
    ++sent;
  }
  // More to send: after what else waits on this thread.
  ScheduleWrite();
  return true;
}

// Collects any number of requests to write into one WriteAll. It posts rather than calls, because
// it is reached from inside ngtcp2 and nghttp3 callbacks, where writing packets is not allowed.
void QuicConnection::ScheduleWrite() {
  if (writeQueued_ || closed_) return;
  writeQueued_ = true;
  net::post(ioc_, [self = weak_from_this()] {
    auto held = self.lock();
    if (held && held->WriteAll()) held->ArmTimer();
  });
}

void QuicConnection::ArmTimer() {
  if (closed_) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  const ngtcp2_tstamp now = QuicNow();
  // Both values are unsigned. A deadline already past, say expiry 5 at time 8, would wrap to a
  // huge wait if subtracted, so it becomes 0 and fires at once.
  auto wait = expiry > now ? std::chrono::nanoseconds(expiry - now) : std::chrono::nanoseconds(0);
  // Setting a new time cancels the earlier wait, whose handler then sees an error and does
  // nothing, so one deadline is in force at a time.
  timer_.expires_after(wait);
  timer_.async_wait([self = weak_from_this()](const beast::error_code& ec) {
    auto held = self.lock();
    if (!ec && held) held->OnTimer();
  });
}

void QuicConnection::OnTimer() {
  if (closed_) return;
  // Lets ngtcp2 act on what is due, such as a lost packet or a delayed acknowledgement; the
  // packets that result are written by the WriteAll below.
  int rv = ngtcp2_conn_handle_expiry(conn_, QuicNow());
  if (rv != 0) {
    // Idle, or a handshake that took too long: gone without a word.
    Close();
    return;
  }
  if (WriteAll()) ArmTimer();
}

// Sends one closing packet, if the connection is not already closing or draining, and then closes.
// With application set, the code sent is closeError_ and not error, so closeError_ must be set
// before the call.
void QuicConnection::Fail(int error, bool application) {
  if (closed_) return;
  if (!ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
    ngtcp2_connection_close_error close;
    ngtcp2_connection_close_error_default(&close);
    if (application) {
      ngtcp2_connection_close_error_set_application_error(&close, closeError_, nullptr, 0);
    } else if (error == NGTCP2_ERR_CRYPTO) {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&close, ngtcp2_conn_get_tls_alert(conn_),
                                                                  nullptr, 0);
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&close, error, nullptr, 0);
    }
    std::array<std::uint8_t, kMaxPacket> out{};
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info info{};
    auto n =
        ngtcp2_conn_write_connection_close(conn_, &ps.path, &info, out.data(), out.size(), &close, QuicNow());
    if (n > 0) shared_->Send(ps.path.remote, out.data(), static_cast<std::size_t>(n));
  }
  Close();
}

// Takes the connection out of everything shared, once. conn_, h3_ and the TLS session stay until
// the destructor, so methods that use them test closed_ first.
void QuicConnection::Close() {
  if (closed_) return;
  closed_ = true;
  auto self = shared_from_this();  // the bindings may hold the last reference
  for (const auto& id : ids_) shared_->Unbind(id);
  ids_.clear();
  if (handshaking_) {
    handshaking_ = false;
    --shared_->handshakes;
  }
  shared_->perAddress.Remove(peer_);
  --shared_->connections;
  timer_.cancel();
  // Moved out before the loop, because Detach runs onAbort callbacks, which must not meet the map
  // while it is being walked.
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, stream] : streams) stream->Detach();
}

// For a stream that has ended. The entry is erased before Detach runs the handler's callback, and
// the local pointer keeps the object alive until then.
void QuicConnection::DropStream(std::int64_t id) {
  auto found = streams_.find(id);
  if (found == streams_.end()) return;
  auto stream = std::move(found->second);
  streams_.erase(found);
  DropInput(*stream);
  stream->Detach();
}

// For a stream given up but not yet closed: unlike in DropStream it stays in the map and attached,
// and StreamClose removes it later.
void QuicConnection::FailStream(std::int64_t id) {
  auto found = streams_.find(id);
  if (found == streams_.end()) return;
  found->second->failed_ = true;
  DropInput(*found->second);
  found->second->Abort();
}

void QuicConnection::DropInput(H3Stream& stream) {
  // Body bytes no one will read count against the connection's window
  // until they are given back: left there, a few requests answered
  // without their bodies would stall every later one.
  if (stream.inBytes_ > 0 && !closed_) {
    // inBytes_ counts just what is unread, so nothing is credited twice: of 10000 bytes received
    // and 4000 read, Consumed gave back 4000 and 6000 go back here.
    ngtcp2_conn_extend_max_offset(conn_, stream.inBytes_);
    ScheduleWrite();
  }
  stream.in_.clear();
  stream.inFront_ = 0;
  stream.inBytes_ = 0;
}

// Turns the collected fields into a request and starts the handler, once per stream. A head that
// is too large gets an answer; one that is malformed gets its stream shut down.
void QuicConnection::StartRequest(const std::shared_ptr<H3Stream>& stream) {
  if (stream->headDone_) return;
  stream->headDone_ = true;
  // Ends the time limit on the head; from now on the timer serves Read and Write.
  stream->signal_.cancel();
  auto head = stream->fields_.Map();
  stream->fields_ = H3FieldSection(0);  // what it kept goes
  if (!head) {
    if (head.error() == H2HeadError::TooLarge) {
      std::string body = "431 Request Header Fields Too Large";
      if (stream->Respond(431, {{"content-type", "text/plain; charset=utf-8"},
                                {"content-length", std::to_string(body.size())}})) {
        // Write is a coroutine and cannot be awaited here, so the body is queued by hand. Its 35
        // bytes must be counted too, for H3AckedData subtracts them later.
        stream->outBytes_ += body.size();
        stream->pending_.push_back(std::move(body));
        stream->End();
      }
    } else {
      ShutdownStream(stream->id_, NGHTTP3_H3_MESSAGE_ERROR);
      stream->failed_ = true;
    }
    return;
  }
  // Beast writes a version as major times ten plus minor, so 30 is HTTP/3.
  head->head.version(30);
  stream->head_ = std::move(*head);
  auto self = shared_from_this();
  // Set before the coroutine exists, so that a StreamClose at any later point sees the place as
  // taken. The captured pointers keep connection and stream alive while the handler works.
  stream->handling_ = true;
  net::co_spawn(
      ioc_,
      [self, stream]() -> net::awaitable<void> {
        try {
          co_await self->shared_->handler(stream);
        } catch (const std::exception& e) {
          // Caught here so that the reset and the return of the stream's place below still happen.
          self->shared_->Log(std::string("HTTP/3 request failed: ") + e.what());
        }
        // A handler that leaves its answer unfinished gives the request up.
        if (!stream->outEnded_) stream->Reset();
        stream->handling_ = false;
        // Example: the client resets stream 4 while its handler works. StreamClose sets placeOwed_
        // instead of raising the limit, and the client gets its new stream when the handler is
        // through.
        if (stream->placeOwed_) {
          stream->placeOwed_ = false;
          self->GiveStreamBack();
        }
      },
      net::detached);
}

// Credits both windows, the stream's and the connection's. The write that follows is what carries
// the new limits to a client that may be waiting for them.
void QuicConnection::Consumed(std::int64_t stream, std::size_t bytes) {
  if (closed_) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, stream, bytes);
  ngtcp2_conn_extend_max_offset(conn_, bytes);
  ScheduleWrite();
}

void QuicConnection::GiveStreamBack() {
  if (closed_) return;
  ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  ScheduleWrite();
}

// nghttp3 stops asking for data after H3ReadData reported that it would block; this makes it ask
// again in the next write.
void QuicConnection::Resume(std::int64_t stream) {
  if (closed_ || h3_ == nullptr) return;
  nghttp3_conn_resume_stream(h3_, stream);
  ScheduleWrite();
}

bool QuicConnection::Submit(H3Stream& stream, unsigned status,
                            const std::vector<std::pair<std::string, std::string>>& fields) {
  if (closed_ || h3_ == nullptr) return false;
  std::vector<std::string> names;
  // HTTP/3 requires field names in lower case and treats others as malformed. The entries of nva
  // point into names, so names must be complete before they are added and live until the
  // submission, in which nghttp3 makes its own copies.
  names.reserve(fields.size());
  for (const auto& [name, value] : fields) {
    std::string lower(name);
    for (char& ch : lower) ch = Lower(ch);
    names.push_back(std::move(lower));
  }
  const std::string code = std::to_string(status);
  std::vector<nghttp3_nv> nva;
  nva.reserve(fields.size() + 1);
  auto add = [&](std::string_view name, std::string_view value) {
    nva.push_back(nghttp3_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                             reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                             value.size(), NGHTTP3_NV_FLAG_NONE});
  };
  // Pseudo-header fields have to come before the ordinary ones.
  add(":status", code);
  for (std::size_t i = 0; i < fields.size(); ++i) add(names[i], fields[i].second);
  nghttp3_data_reader reader{Callbacks::H3ReadData};
  // The reader is passed for every answer, so nghttp3 asks H3ReadData for a body even if there
  // will be none, and the stream ends when End has been called.
  if (nghttp3_conn_submit_response(h3_, stream.id_, nva.data(), nva.size(), &reader) != 0) return false;
  ScheduleWrite();
  return true;
}

// Submits an interim head without a reader; the final answer still follows on the same stream.
// sizeof counts the terminating zero, so the name's length is 8 - 1 = 7.
bool QuicConnection::Inform(std::int64_t stream, unsigned status) {
  if (closed_ || h3_ == nullptr) return false;
  const std::string code = std::to_string(status);
  static const char kStatus[] = ":status";
  nghttp3_nv nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(kStatus)),
                reinterpret_cast<std::uint8_t*>(const_cast<char*>(code.data())), sizeof(kStatus) - 1,
                code.size(), NGHTTP3_NV_FLAG_NONE};
  if (nghttp3_conn_submit_info(h3_, stream, &nv, 1) != 0) return false;
  ScheduleWrite();
  return true;
}

// Ends both directions with the given code. nghttp3 is told first, so that it takes no more input
// for the stream.
void QuicConnection::ShutdownStream(std::int64_t stream, std::uint64_t code) {
  if (closed_) return;
  if (h3_ != nullptr) nghttp3_conn_shutdown_stream_read(h3_, stream);
  ngtcp2_conn_shutdown_stream(conn_, stream, code);
  ScheduleWrite();
}

// Ends the client's direction alone. The code says that no error occurred: the rest of the request
// is not needed, and the answer still counts.
void QuicConnection::ShutdownRead(std::int64_t stream) {
  if (closed_) return;
  if (h3_ != nullptr) nghttp3_conn_shutdown_stream_read(h3_, stream);
  ngtcp2_conn_shutdown_stream_read(conn_, stream, NGHTTP3_H3_NO_ERROR);
  ScheduleWrite();
}

}  // namespace common::front::detail
