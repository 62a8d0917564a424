#pragma once

#include <cstddef>
#include <memory>

#include "common/http/context.hpp"

namespace common::http::detail {

// What the router and the server do to a Context that handlers must not.
struct ContextAccess {
  static void Reset(Context& c) { c.Reset(); }
  static void SetLimits(Context& c, std::size_t multipart, std::size_t streamBuffer) {
    c.multipartLimit_ = multipart;
    c.streamBufferLimit_ = streamBuffer;
  }
  // `trusted` must outlive the context; nullptr or an empty function: loopback peers.
  static void SetTrustedProxy(Context& c, const TrustedProxyFunc* trusted) { c.trustedProxy_ = trusted; }
  // `proof` must outlive the context; nullptr or an empty field: none asked for.
  static void SetForwardProof(Context& c, const ForwardProof* proof) { c.forwardProof_ = proof; }
  // Once a request's head is read and before any handler runs: whether it
  // carries the proof, which then leaves the request, so that no handler,
  // log line or dump of it ever holds the value.
  static void SettleForwardProof(Context& c) { c.SettleForwardProof(); }
  static Response& response(Context& c) { return c.response_; }
  static void ClearResponse(Context& c) {
    c.response_.status = 200;
    c.response_.headers.Clear();
    c.response_.body.clear();
    c.response_.file.reset();
    c.committed_ = false;
    c.size_ = -1;
  }
  static std::shared_ptr<StreamState>& stream(Context& c) { return c.stream_; }
  static HijackHandler& hijack(Context& c) { return c.hijack_; }

  // Starts `chain` from its first handler; the previous chain and position
  // come back afterwards so that a handler may dispatch its request again.
  static void Run(Context& c, const HandlersChain* chain) {
    const HandlersChain* savedChain = c.chain_;
    int savedIndex = c.index_;
    c.chain_ = chain;
    c.index_ = -1;
    struct Restore {
      Context& c;
      const HandlersChain* chain;
      int index;
      ~Restore() {
        c.chain_ = chain;
        c.index_ = index;
      }
    } restore{c, savedChain, savedIndex};
    c.Next();
  }
  static std::vector<PathParam>& params(Context& c) { return c.params_; }
  // Whether a chain of handlers is running on the context (a dispatch from
  // within a handler).
  static bool InChain(const Context& c) { return c.chain_ != nullptr; }
  static void ClearKeys(Context& c) {
    std::lock_guard lock(c.keysMutex_);
    c.keys_.clear();
  }
};

}  // namespace common::http::detail
