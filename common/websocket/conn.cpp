/*
 * Serves one upgraded connection with a read loop and a write pump that share a strand. Any thread
 * may put encoded frames in the outbox under the mutex; a posted Pump then writes them in batches.
 * Received bytes go through ParseClientFrame and MessageReader to Handle, which answers control
 * frames or calls onMessage. Failures, timeouts and finished closes meet in End, which takes
 * effect once and reports through onClose.
 */
#include "common/websocket/conn.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <mutex>
#include <vector>

#include "common/http/hijack.hpp"
#include "common/websocket/handshake.hpp"

namespace common::websocket {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Everything but the queue runs on the connection's strand (the executor
// the server gave the taken-over stream).
struct Conn::Impl : std::enable_shared_from_this<Conn::Impl> {
  // The parameter named socket is moved from by the time the timer is built, hence this->socket.
  // The reader is declared before options, so it takes maxMessage before the parameter is moved.
  Impl(tcp::socket socket, std::string buffered, ConnOptions options)
      : socket(std::move(socket)),
        timer(this->socket.get_executor()),
        input(std::move(buffered)),
        reader(options.maxMessage),
        options(std::move(options)) {}

  tcp::socket socket;
  net::steady_timer timer;  // the write in progress, or the wait for the client's close
  std::string input;        // bytes read and not yet parsed
  std::array<char, 4096> chunk{};
  MessageReader reader;
  ConnOptions options;
  bool writing = false;
  bool closeSent = false;  // our close frame is written
  // Owns the bytes of the current write; the buffers given to async_write point into these
  // strings, so they must stay untouched until its handler runs.
  std::vector<std::string> inFlight;

  mutable std::mutex mutex;  // guards the members below; never held across I/O or a callback
  std::deque<std::string> outbox;
  // Counts bytes in the outbox and in flight; it goes down only when a write finishes.
  std::size_t queued = 0;
  bool closing = false;  // a close frame is queued: nothing more may be sent
  bool ended = false;

  void Start(std::string head) {
    Enqueue(std::move(head), false);
    Read();
  }

  // Queues bytes; `last` marks the close frame.
  bool Enqueue(std::string bytes, bool last) {
    bool overflow = false;
    {
      std::lock_guard lock(mutex);
      if (ended || closing) return false;
      // With a limit of 65536 and frames of 16388 bytes, three queued frames make 49164 and a
      // fourth would make 65552, so it is refused. An empty outbox accepts a frame of any size, so
      // one large message can still go out.
      if (!outbox.empty() && queued + bytes.size() > options.maxQueuedBytes) {
        overflow = true;
      } else {
        queued += bytes.size();
        outbox.push_back(std::move(bytes));
        if (last) closing = true;
      }
    }
    if (overflow) {
      // Posted because the caller may be on any thread, while End touches the socket and timer,
      // which belong to the strand.
      net::post(socket.get_executor(), [self = shared_from_this()] { self->End(); });
      return false;
    }
    net::post(socket.get_executor(), [self = shared_from_this()] { self->Pump(); });
    return true;
  }

  void Pump() {
    // Only one write may be in progress, or two could mix their bytes on the socket. The handler
    // below calls Pump again for whatever was queued meanwhile.
    if (writing) return;
    {
      std::lock_guard lock(mutex);
      if (ended || outbox.empty()) return;
      inFlight.assign(std::make_move_iterator(outbox.begin()), std::make_move_iterator(outbox.end()));
      outbox.clear();
    }
    std::vector<net::const_buffer> buffers;
    buffers.reserve(inFlight.size());
    for (const auto& b : inFlight) buffers.push_back(net::buffer(b));
    writing = true;
    timer.expires_after(options.writeTimeout);
    // The weak pointer keeps a waiting timer from holding the connection alive. A cancelled wait
    // arrives with an error and is ignored.
    timer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->End();
    });
    net::async_write(socket, buffers, [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
      self->writing = false;
      self->timer.cancel();
      std::size_t sent = 0;
      for (const auto& b : self->inFlight) sent += b.size();
      self->inFlight.clear();
      bool closingNow;
      {
        std::lock_guard lock(self->mutex);
        self->queued -= sent;
        // Enqueue refuses everything after the close frame, so that frame is the last one queued;
        // an empty outbox means it was part of the batch just written.
        closingNow = self->closing && self->outbox.empty();
      }
      if (ec) return self->End();
      if (closingNow) return self->AfterCloseSent();
      self->Pump();
    });
  }

  void AfterCloseSent() {
    closeSent = true;
    // Both close frames have now been exchanged, so there is nothing left to wait for.
    if (peerClosed) return End();
    // Half-close: the client sees our close frame and the end of the stream,
    // and what it still sends is read and dropped, so no reset cuts it short.
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    // The client answers our close frame, or is cut off.
    timer.expires_after(options.closeTimeout);
    timer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->End();
    });
  }

  bool peerClosed = false;
  bool draining = false;  // the client broke the protocol: its bytes are dropped

  // The pending read holds a shared pointer, which keeps Impl alive while it waits. The next read
  // starts only after Parse is done with chunk, so the two never overlap.
  void Read() {
    socket.async_read_some(net::buffer(chunk),
                           [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                             if (ec) return self->End();
                             self->input.append(self->chunk.data(), n);
                             if (!self->Parse()) return;
                             self->Read();
                           });
  }

  // Handles the complete frames read so far; false once reading should stop.
  bool Parse() {
    if (draining) {
      input.clear();
      return true;
    }
    // Offset of the first unparsed byte. Frames are skipped by moving it and erased together at
    // the end; after one and a half frames, the half stays in input for the next read.
    std::size_t at = 0;
    bool go = true;
    while (go && !draining) {
      auto parsed = ParseClientFrame(std::string_view(input).substr(at), options.maxMessage);
      if (parsed.status == ParseResult::Status::kNeedMore) break;
      if (parsed.status == ParseResult::Status::kError) {
        Fail(parsed.closeCode, parsed.error);
        input.clear();
        // Reading goes on after an error, so that the client's remaining bytes are taken off the
        // socket while our close frame goes out.
        return true;
      }
      at += parsed.consumed;
      go = Handle(reader.Take(std::move(parsed.frame)));
    }
    // Handle may have set this through Fail in the last turn, and then the frames behind the bad
    // one are dropped too.
    if (draining) {
      input.clear();
    } else {
      input.erase(0, at);
    }
    return go;
  }

  bool Handle(MessageReader::Event event) {
    using Kind = MessageReader::Event::Kind;
    switch (event.kind) {
      case Kind::kNone:
      case Kind::kPong:
        return true;
      case Kind::kPing:
        (void)Enqueue(EncodeServerFrame(Opcode::kPong, event.payload), false);
        return true;
      case Kind::kText:
      case Kind::kBinary:
        // Runs on the strand, so a slow callback holds up this connection's reads and writes. The
        // view is valid only during the call.
        if (options.onMessage) options.onMessage(event.payload, event.kind == Kind::kText);
        return true;
      case Kind::kClose:
        peerClosed = true;
        if (closeSent) {
          End();
          return false;
        }
        // Echo the close; the connection ends once it is written.
        if (!Enqueue(EncodeCloseFrame(event.closeCode == 1005 ? kCloseNormal : event.closeCode), true)) {
          bool queued;
          {
            std::lock_guard lock(mutex);
            // Enqueue also refuses when our own close frame is already waiting. Its write handler
            // will then find peerClosed set and end the connection, so ending it here would cut
            // that frame off.
            queued = closing && !ended;
          }
          if (!queued) End();
        }
        return true;
      case Kind::kError:
        Fail(event.closeCode, event.payload);
        return true;
    }
    return true;
  }

  void Fail(std::uint16_t code, const std::string& reason) {
    draining = true;
    if (!Enqueue(EncodeCloseFrame(code, reason), true)) End();
  }

  void End() {
    std::function<void()> onClose;
    {
      std::lock_guard lock(mutex);
      if (ended) return;
      ended = true;
      outbox.clear();
      // Moved out under the lock and called after it is released, so the callback may use Closed()
      // or SendText() without deadlock.
      onClose = std::move(options.onClose);
    }
    timer.cancel();
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    // Closing aborts the pending operations, and their handlers then let go of their references to
    // Impl.
    socket.close(ignored);
    if (onClose) onClose();
  }
};

std::shared_ptr<Conn> Conn::Accept(http::Hijacked&& taken, std::string_view accept, ConnOptions options) {
  tcp::socket socket = taken.stream.release_socket();
  auto impl = std::make_shared<Impl>(std::move(socket), std::move(taken.buffered), std::move(options));
  std::string head = SwitchingProtocols(accept);
  net::post(impl->socket.get_executor(),
            [impl, head = std::move(head)]() mutable { impl->Start(std::move(head)); });
  return std::shared_ptr<Conn>(new Conn(std::move(impl)));
}

Conn::~Conn() {
  // The posted handler keeps Impl alive after Conn is gone, so onClose can still run after this
  // destructor returns.
  net::post(impl_->socket.get_executor(), [impl = impl_] { impl->End(); });
}

bool Conn::SendText(std::string text) {
  return impl_->Enqueue(EncodeServerFrame(Opcode::kText, text), false);
}

void Conn::Close(std::uint16_t code, std::string reason) {
  (void)impl_->Enqueue(EncodeCloseFrame(code, reason), true);
}

bool Conn::Closed() const {
  // True as soon as a close frame is queued, which can be well before onClose runs.
  std::lock_guard lock(impl_->mutex);
  return impl_->ended || impl_->closing;
}

}  // namespace common::websocket
