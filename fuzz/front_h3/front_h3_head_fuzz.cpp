// An HTTP/3 request head as it comes off the wire: QPACK encoder stream
// instructions and a HEADERS frame's field section, decoded as the server
// decodes them (same dynamic table and blocked-stream bounds), kept and
// mapped by the server's own code onto the head that goes to an HTTP/1.1
// upstream. Input: one byte N, N bytes of encoder stream, then the field
// section. What is mapped must make an HTTP/1.1 head that parses back to
// the same request and carries nothing of HTTP/1.1's connection.
#include <nghttp3/nghttp3.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/front/h3fields.hpp"
#include "fuzz/front/upstream_head_check.hpp"

namespace {

using namespace common::front;

constexpr std::size_t kLimit = 4096;

std::string_view View(nghttp3_rcbuf* buffer) {
  auto v = nghttp3_rcbuf_get_buf(buffer);
  return {reinterpret_cast<const char*>(v.base), v.len};
}

// The field section decoded into `section`; false when QPACK refused it or
// it waits for encoder instructions that never come.
bool Decode(std::span<const std::uint8_t> encoder, std::span<const std::uint8_t> request,
            H3FieldSection& section) {
  nghttp3_qpack_decoder* decoder = nullptr;
  nghttp3_qpack_stream_context* context = nullptr;
  bool ok = nghttp3_qpack_decoder_new(&decoder, 4096, 16, nghttp3_mem_default()) == 0 &&
            nghttp3_qpack_stream_context_new(&context, 0, nghttp3_mem_default()) == 0;
  if (ok && !encoder.empty())
    ok = nghttp3_qpack_decoder_read_encoder(decoder, encoder.data(), encoder.size()) >= 0;
  bool final = false;
  while (ok && !final) {
    nghttp3_qpack_nv nv{};
    std::uint8_t flags = 0;
    auto n =
        nghttp3_qpack_decoder_read_request(decoder, context, &nv, &flags, request.data(), request.size(), 1);
    if (n < 0 || (flags & NGHTTP3_QPACK_DECODE_FLAG_BLOCKED) != 0) {
      ok = false;
      break;
    }
    request = request.subspan(static_cast<std::size_t>(n));
    if ((flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) != 0) {
      section.Add(View(nv.name), View(nv.value));
      nghttp3_rcbuf_decref(nv.name);
      nghttp3_rcbuf_decref(nv.value);
    }
    final = (flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) != 0;
    if (!final && n == 0 && (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) == 0) ok = false;
  }
  if (context != nullptr) nghttp3_qpack_stream_context_del(context);
  if (decoder != nullptr) nghttp3_qpack_decoder_del(decoder);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::size_t encoderSize = std::min<std::size_t>(data[0], size - 1);
  std::span<const std::uint8_t> encoder(data + 1, encoderSize);
  std::span<const std::uint8_t> request(data + 1 + encoderSize, size - 1 - encoderSize);
  H3FieldSection section(kLimit);
  if (!Decode(encoder, request, section)) return 0;
  auto mapped = section.Map();
  if (!mapped) {
    if ((mapped.error() == H2HeadError::TooLarge) != section.TooLarge()) std::abort();
    return 0;
  }
  const auto& head = mapped->head;
  if (head.method_string() == "CONNECT") std::abort();
  fuzz::front::CheckUpstreamHead(head);
  return 0;
}
