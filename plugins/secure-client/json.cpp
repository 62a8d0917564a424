/*
 * Reads and edits JSON held in plain character buffers, reporting outcomes as small integer codes.
 * The readers check their arguments, parse the text into a local tree, locate a node by dotted
 * path or array index, and convert it through a shared helper that checks the kind. The writers
 * hand a small change function to one template, which parses the buffer, applies the change to the
 * tree, serialises it and copies it back only if it fits. Pointers returned by the lookup helpers
 * point into that local tree, so results must be copied out before it goes away.
 */
#include "plugins/secure-client/json.hpp"

#include "common/json/encode.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace plugins::secure {
namespace {

using Json = nlohmann::ordered_json;

// Replies come from devices; nesting deeper than this is refused before the
// recursive parser sees it.
constexpr std::size_t kMaxDepth = 64;

// Parses the text after a UTF-8 byte-order mark; discarded when it does not
// parse.
Json Parse(const char* text) {
  // Without the prefix removal a text starting with EF BB BF would have its mark counted as
  // content; only one mark at the very start is dropped.
  std::string_view view(text);
  if (view.starts_with("\xEF\xBB\xBF")) view.remove_prefix(3);
  // Excessive nesting yields the same discarded value as a syntax error, so callers have a single
  // failure state to test.
  if (!::common::json::DepthWithin(view, kMaxDepth)) return Json(Json::value_t::discarded);
  // The last argument turns parse exceptions off; a syntax error comes back as a discarded value
  // instead.
  return Json::parse(view, nullptr, false);
}

// Walks the tree recursively and appends compact JSON to `out`. Containers are written by hand so
// that floating-point numbers nested anywhere inside them reach the custom format below; the
// remaining kinds go to the library's own dump.
void DumpTo(const Json& value, std::string& out) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        // Wrapping the key in a JSON value gets it quoted and escaped. The replace handler matters
        // because the default one throws on invalid UTF-8; here bad bytes become U+FFFD.
        out += Json(key).dump(-1, ' ', false, Json::error_handler_t::replace);
        out += ':';
        DumpTo(member, out);
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        DumpTo(element, out);
      }
      out += ']';
      break;
    }
    case Json::value_t::number_float: {
      double number = value.get<double>();
      // JSON has no spelling for NaN or infinity, so both are written as null.
      if (!std::isfinite(number)) {
        out += "null";
        break;
      }
      // Seventeen significant digits are enough for a double to survive a write and a re-read
      // unchanged: 0.1 comes out as 0.10000000000000001. Sign, point and exponent still leave the
      // text well under 40 bytes.
      char text[40];
      std::snprintf(text, sizeof text, "%1.17g", number);
      out += text;
      break;
    }
    default:
      out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

std::string Dump(const Json& value) {
  std::string out;
  DumpTo(value, out);
  return out;
}

// The value named by a dotted path, or null.
const Json* Find(const Json& root, const char* path) {
  // Walks one path segment per round, requiring an object at each step. For "data.n" it looks up
  // "data", then "n" inside it, and returns on the round that finds no further dot. Array indexes
  // are not understood, a key that itself contains a dot cannot be reached, and an empty segment
  // looks up the empty key. The result points into `root`.
  const Json* node = &root;
  std::string_view rest(path);
  while (true) {
    if (!node->is_object()) return nullptr;
    auto dot = rest.find('.');
    std::string key(rest.substr(0, dot));
    auto it = node->find(key);
    if (it == node->end()) return nullptr;
    node = &*it;
    if (dot == std::string_view::npos) return node;
    rest.remove_prefix(dot + 1);
  }
}

// Cuts toward zero and saturates: 2.9 gives 2, -2.9 gives -2, and 1e300 gives 2147483647. The
// range tests come before the cast because converting an out-of-range double to an integer is
// undefined behaviour.
std::int32_t ToInt32(double value) {
  double cut = std::trunc(value);
  // NaN compares false with both limits, so it has to be caught before them.
  if (std::isnan(cut)) return 0;
  if (cut >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (cut <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(cut);
}

// Copies the whole text or nothing. The terminator needs one byte, so a 6-byte field takes at most
// 5 characters; a longer text leaves an empty string and -4 rather than a truncated value.
int CopyText(std::string_view text, std::size_t size, char* out) {
  if (size == 0) return -4;
  if (text.size() >= size) {
    out[0] = '\0';
    return -4;
  }
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return 1;
}

// Accepts a null `value`, so a failed lookup can be passed straight in. On -1 `out` is not
// touched, which is why the callers empty it beforehand.
int ReadString(const Json* value, std::size_t size, char* out) {
  if (value == nullptr || !value->is_string()) return -1;
  return CopyText(value->get_ref<const std::string&>(), size, out);
}

// Integers and fractions both pass through double and then ToInt32. A numeric string such as "7"
// is not a number here and gives -1, with `*out` left as it was.
int ReadInt(const Json* value, std::int32_t* out) {
  if (value == nullptr || !value->is_number()) return -1;
  *out = ToInt32(value->get<double>());
  return 1;
}

// Accepts only true and false; numbers such as 0 or 1 give -1 and leave `*out` alone.
int ReadBool(const Json* value, std::uint8_t* out) {
  if (value == nullptr || !value->is_boolean()) return -1;
  *out = value->get<bool>() ? 1 : 0;
  return 1;
}

// The object at `index` of the array at `path`.
const Json* ArrayItem(const Json& root, const char* path, int index) {
  const Json* array = Find(root, path);
  if (array == nullptr || !array->is_array()) return nullptr;
  // Indexing a const array past its end is undefined, so the bound is checked first. A negative
  // index would turn into a huge unsigned value and fail this test too.
  if (static_cast<std::size_t>(index) >= array->size()) return nullptr;
  return &(*array)[static_cast<std::size_t>(index)];
}

// Also covers a failed parse, since a discarded value is not an array; callers can therefore skip
// their own check.
const Json* RootArrayItem(const Json& root, int index) {
  if (!root.is_array() || static_cast<std::size_t>(index) >= root.size()) return nullptr;
  return &root[static_cast<std::size_t>(index)];
}

// Parses the buffer as an object (an empty or other text counts as an empty
// object), lets `change` set a member and writes the result back when it fits.
template <typename Change>
int Write(char* buffer, std::size_t size, Change change) {
  // The change is made on a parsed copy, and the buffer is written only in the last step, so any
  // failing result leaves its old content intact.
  if (buffer == nullptr || size == 0) return -2;
  // strnlen keeps the read inside `size` even if the buffer has no terminator; the temporary
  // string then supplies the one Parse needs.
  Json root = Parse(std::string(buffer, strnlen(buffer, size)).c_str());
  if (!root.is_object()) root = Json::object();
  if (!change(root)) return -1;
  std::string text = Dump(root);
  // Equality is already too long, because the copy below takes the terminator along as the extra
  // byte.
  if (text.size() >= size) return -4;
  std::memcpy(buffer, text.data(), text.size() + 1);
  return 1;
}

// The bound of 9.0e15 lies below 2^53, where doubles still represent whole numbers exactly, and
// keeps the cast within int64. NaN fails the first test and infinity the second, so both stay
// floating-point and are later written as null.
Json Number(double value) {
  // Whole numbers stay integers so that they are written without fraction.
  if (std::trunc(value) == value && std::fabs(value) < 9.0e15) return Json(static_cast<std::int64_t>(value));
  return Json(value);
}

// Sets the last path segment and creates the objects leading to it. With {"a":1} and path "a.b",
// the 1 is replaced by an object and the result is {"a":{"b":...}}. `root` must already be an
// object, as Write ensures, because keyed access on other non-null kinds throws.
bool DotSet(Json& root, const char* path, Json value) {
  Json* node = &root;
  std::string_view rest(path);
  while (true) {
    auto dot = rest.find('.');
    std::string key(rest.substr(0, dot));
    if (dot == std::string_view::npos) {
      (*node)[key] = std::move(value);
      return true;
    }
    // A missing key is inserted here as null, which the next line turns into an object.
    Json& next = (*node)[key];
    if (!next.is_object()) next = Json::object();
    node = &next;
    rest.remove_prefix(dot + 1);
  }
}

}  // namespace

int sdsc_JsonGetString(const char* json, const char* path, std::size_t size, char* out) {
  if (json == nullptr || path == nullptr || out == nullptr || size == 0) return -2;
  // Emptied before parsing, so that -1 never leaves a stale string behind.
  out[0] = '\0';
  Json root = Parse(json);
  if (root.is_discarded()) return -1;
  const Json* value = Find(root, path);
  if (value == nullptr) return -1;
  return ReadString(value, size, out);
}

int sdsc_JsonGetInt(const char* json, const char* path, std::int32_t* out) {
  if (json == nullptr || path == nullptr || out == nullptr) return -2;
  Json root = Parse(json);
  if (root.is_discarded()) return -1;
  return ReadInt(Find(root, path), out);
}

int sdsc_JsonGetBool(const char* json, const char* path, std::uint8_t* out) {
  if (json == nullptr || path == nullptr || out == nullptr) return -2;
  Json root = Parse(json);
  if (root.is_discarded()) return -1;
  return ReadBool(Find(root, path), out);
}

int sdsc_JsonGetArrayCount(const char* json, const char* path, std::int32_t* out) {
  if (json == nullptr || path == nullptr || out == nullptr) return -2;
  Json root = Parse(json);
  // A missing path and a value that is not an array both give -1; an empty array succeeds with a
  // count of 0.
  const Json* array = root.is_discarded() ? nullptr : Find(root, path);
  if (array == nullptr || !array->is_array()) return -1;
  *out = static_cast<std::int32_t>(std::min<std::size_t>(array->size(), INT32_MAX));
  return 1;
}

int sdsc_JsonGetArrayString(const char* json, const char* path, int index, std::size_t size, char* out) {
  if (json == nullptr || path == nullptr || out == nullptr || index < 0 || size == 0) return -2;
  out[0] = '\0';
  Json root = Parse(json);
  if (root.is_discarded()) return -1;
  return ReadString(ArrayItem(root, path, index), size, out);
}

// Unlike the integer readers this hands the double over uncut, so 1.5 stays 1.5.
int sdsc_JsonGetArrayNumber(const char* json, const char* path, int index, double* out) {
  if (json == nullptr || path == nullptr || out == nullptr || index < 0) return -2;
  Json root = Parse(json);
  if (root.is_discarded()) return -1;
  const Json* value = ArrayItem(root, path, index);
  if (value == nullptr || !value->is_number()) return -1;
  *out = value->get<double>();
  return 1;
}

int sdsc_JsonGetArrayItemString(const char* json, const char* path, const char* member, int index,
                                std::size_t size, char* out) {
  if (json == nullptr || path == nullptr || member == nullptr || out == nullptr || index < 0 || size == 0) {
    return -2;
  }
  out[0] = '\0';
  Json root = Parse(json);
  if (root.is_discarded()) return -1;
  const Json* item = ArrayItem(root, path, index);
  // `member` is itself a dotted path, resolved inside the chosen element; an element that is not
  // an object gives -1.
  return ReadString(item == nullptr ? nullptr : Find(*item, member), size, out);
}

int sdsc_JsonGetArrayItemInt(const char* json, const char* path, const char* member, int index,
                             std::int32_t* out) {
  if (json == nullptr || path == nullptr || member == nullptr || out == nullptr || index < 0) return -2;
  Json root = Parse(json);
  if (root.is_discarded()) return -1;
  const Json* item = ArrayItem(root, path, index);
  return ReadInt(item == nullptr ? nullptr : Find(*item, member), out);
}

int sdsc_JsonGetArrayItemBool(const char* json, const char* path, const char* member, int index,
                              std::uint8_t* out) {
  if (json == nullptr || path == nullptr || member == nullptr || out == nullptr || index < 0) return -2;
  Json root = Parse(json);
  if (root.is_discarded()) return -1;
  const Json* item = ArrayItem(root, path, index);
  return ReadBool(item == nullptr ? nullptr : Find(*item, member), out);
}

int sdsc_JsonGetText(const char* json, const char* path, std::size_t* length, std::size_t size, char* out) {
  if (json == nullptr || path == nullptr || length == nullptr || out == nullptr || size == 0) return -2;
  out[0] = '\0';
  Json root = Parse(json);
  if (root.is_discarded()) return -1;
  const Json* value = Find(root, path);
  if (value == nullptr) return -1;
  // The value is serialised again rather than cut from the input, so spacing and number spelling
  // may differ from the source text. The length excludes the terminator, so a retry needs a field
  // of `*length` + 1 bytes.
  std::string text = Dump(*value);
  *length = text.size();
  return CopyText(text, size, out);
}

int sdsc_JsonRootArrayCount(const char* json, std::int32_t* out) {
  if (json == nullptr || out == nullptr) return -2;
  Json root = Parse(json);
  if (!root.is_array()) return -1;
  *out = static_cast<std::int32_t>(std::min<std::size_t>(root.size(), INT32_MAX));
  return 1;
}

int sdsc_JsonRootArrayGetText(const char* json, int index, const char* member, std::size_t* length,
                              std::size_t size, char* out) {
  if (json == nullptr || member == nullptr || length == nullptr || out == nullptr || index < 0 || size == 0) {
    return -2;
  }
  out[0] = '\0';
  Json root = Parse(json);
  const Json* item = RootArrayItem(root, index);
  if (item == nullptr || !item->is_object()) return -1;
  // Here `member` is one literal key, dots included, whereas the other root-array readers treat it
  // as a path.
  auto it = item->find(member);
  if (it == item->end()) return -1;
  std::string text = Dump(*it);
  *length = text.size();
  return CopyText(text, size, out);
}

int sdsc_JsonRootArrayGetString(const char* json, int index, const char* member, std::size_t* length,
                                std::size_t size, char* out) {
  if (json == nullptr || member == nullptr || length == nullptr || out == nullptr || index < 0 || size == 0) {
    return -2;
  }
  out[0] = '\0';
  Json root = Parse(json);
  const Json* item = RootArrayItem(root, index);
  const Json* value = item == nullptr ? nullptr : Find(*item, member);
  // The length reported below counts the string's own bytes without JSON quotes: the value "t"
  // gives 1, while the text variant would report 3.
  if (value == nullptr || !value->is_string()) return -1;
  *length = value->get_ref<const std::string&>().size();
  return CopyText(value->get_ref<const std::string&>(), size, out);
}

int sdsc_JsonRootArrayGetInt(const char* json, int index, const char* member, std::int32_t* out) {
  if (json == nullptr || member == nullptr || out == nullptr || index < 0) return -2;
  Json root = Parse(json);
  const Json* item = RootArrayItem(root, index);
  return ReadInt(item == nullptr ? nullptr : Find(*item, member), out);
}

int sdsc_JsonRootArrayGetBool(const char* json, int index, const char* member, std::uint8_t* out) {
  if (json == nullptr || member == nullptr || out == nullptr || index < 0) return -2;
  Json root = Parse(json);
  const Json* item = RootArrayItem(root, index);
  return ReadBool(item == nullptr ? nullptr : Find(*item, member), out);
}

int sdsc_JsonSetString(char* buffer, std::size_t size, const char* name, std::size_t max_length,
                       const char* value) {
  if (name == nullptr || value == nullptr) return -2;
  return Write(buffer, size, [&](Json& root) {
    // `name` is a literal key, so "z.name" makes one member and no nesting. The value is read for
    // at most `max_length` bytes and need not be terminated within them; a UTF-8 character split
    // by that cut is written as U+FFFD.
    root[name] = std::string(value, strnlen(value, max_length));
    return true;
  });
}

int sdsc_JsonSetNumber(char* buffer, std::size_t size, const char* name, double value) {
  if (name == nullptr) return -2;
  return Write(buffer, size, [&](Json& root) {
    root[name] = Number(value);
    return true;
  });
}

int sdsc_JsonSetBool(char* buffer, std::size_t size, const char* name, int flag) {
  if (name == nullptr) return -2;
  return Write(buffer, size, [&](Json& root) {
    root[name] = flag != 0;
    return true;
  });
}

int sdsc_JsonSetObject(char* buffer, std::size_t size, const char* name, const char* json) {
  if (name == nullptr) return -2;
  return Write(buffer, size, [&](Json& root) {
    // Null is handled separately because Parse needs a real string. Text that does not parse
    // becomes {}, but any valid JSON, such as an array or a number, is stored as it is.
    Json value = json == nullptr ? Json(Json::value_t::discarded) : Parse(json);
    root[name] = value.is_discarded() ? Json::object() : std::move(value);
    return true;
  });
}

int sdsc_JsonDotSetString(char* buffer, std::size_t size, const char* path, const char* value) {
  if (path == nullptr || value == nullptr) return -2;
  // Unlike the plain setters, dots in `path` descend into nested objects here.
  return Write(buffer, size, [&](Json& root) { return DotSet(root, path, Json(std::string(value))); });
}

int sdsc_JsonDotSetNumber(char* buffer, std::size_t size, const char* path, double value) {
  if (path == nullptr) return -2;
  return Write(buffer, size, [&](Json& root) { return DotSet(root, path, Number(value)); });
}

int sdsc_JsonDotSetBool(char* buffer, std::size_t size, const char* path, int flag) {
  if (path == nullptr) return -2;
  return Write(buffer, size, [&](Json& root) { return DotSet(root, path, Json(flag != 0)); });
}

int sdsc_JsonSetStringArray(char* buffer, std::size_t size, const char* name, int count,
                            const char* const* texts) {
  if (name == nullptr || count < 0 || (count > 0 && texts == nullptr)) return -2;
  return Write(buffer, size, [&](Json& root) {
    Json array = Json::array();
    // A null text becomes an empty string, so later elements keep their positions and the array
    // has exactly `count` entries.
    for (int i = 0; i < count; ++i) array.push_back(texts[i] == nullptr ? std::string() : std::string(texts[i]));
    root[name] = std::move(array);
    return true;
  });
}

int sdsc_JsonDotSetObjectArray(char* buffer, std::size_t size, const char* path, int count,
                               const char* const* texts) {
  if (path == nullptr || count < 0 || (count > 0 && texts == nullptr)) return -2;
  return Write(buffer, size, [&](Json& root) {
    Json array = Json::array();
    for (int i = 0; i < count; ++i) {
      // Null or unparsable texts are skipped, so the array can end up shorter than `count`.
      // Elements that parse are kept even when they are not objects.
      if (texts[i] == nullptr) continue;
      Json element = Parse(texts[i]);
      if (!element.is_discarded()) array.push_back(std::move(element));
    }
    return DotSet(root, path, std::move(array));
  });
}

}  // namespace plugins::secure
