/*
 * Keeps fields as offsets into one shared text buffer and finds them by a linear scan that ignores
 * ASCII case. Add appends the bytes and then records an entry; Remove drops entries alone, and Set
 * is Remove followed by Add. Offsets stay right when the buffer moves, whereas views handed out
 * earlier do not.
 */
#include "common/http/headers.hpp"

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace common::http {

namespace {
// Changes A to Z only and ignores the locale; bytes above 127 pass unchanged.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

Headers::Field Headers::At(std::size_t index) const {
  const Entry& e = entries_[index];
  std::string_view all(buffer_);
  return {all.substr(e.nameOffset, e.nameSize), all.substr(e.valueOffset, e.valueSize)};
}

std::string_view Headers::Get(std::string_view name) const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    auto [n, v] = At(i);
    if (EqualsIgnoreCase(n, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (EqualsIgnoreCase(At(i).first, name)) return true;
  }
  return false;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    auto [n, v] = At(i);
    if (EqualsIgnoreCase(n, name)) out.push_back(v);
  }
  return out;
}

void Headers::Add(std::string_view name, std::string_view value) {
  auto inside = [this](std::string_view text) {
    // std::less orders pointers into unrelated buffers, for which the plain operator promises no
    // result.
    std::less<const char*> before;
    return !text.empty() && !before(text.data(), buffer_.data()) &&
           before(text.data(), buffer_.data() + buffer_.capacity());
  };
  if (inside(name) || inside(value)) {
    // Views into our own buffer would dangle once appending reallocates it.
    std::string n(name), v(value);
    // Recurses once at most, because n and v have storage of their own.
    Add(n, v);
    return;
  }
  // Offsets are 32 bits; the server's header limit keeps requests far below,
  // and a response that large is a bug worth failing loudly on.
  if (buffer_.size() + name.size() + value.size() > UINT32_MAX) throw std::length_error("headers too large");
  Entry e;
  e.nameOffset = static_cast<std::uint32_t>(buffer_.size());
  e.nameSize = static_cast<std::uint32_t>(name.size());
  buffer_.append(name);
  e.valueOffset = static_cast<std::uint32_t>(buffer_.size());
  e.valueSize = static_cast<std::uint32_t>(value.size());
  buffer_.append(value);
  entries_.push_back(e);
}

void Headers::Set(std::string_view name, std::string_view value) {
  // A value or name viewed from this buffer is still readable in Add, since Remove leaves the
  // bytes in place.
  Remove(name);
  Add(name, value);
}

void Headers::Remove(std::string_view name) {
  // The bytes stay in the buffer until Clear; removal is rare.
  std::erase_if(entries_, [&](const Entry& e) {
    return EqualsIgnoreCase(std::string_view(buffer_).substr(e.nameOffset, e.nameSize), name);
  });
}

void Headers::Clear() {
  buffer_.clear();
  entries_.clear();
}

}  // namespace common::http
