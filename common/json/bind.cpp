/*
 * Parses JSON text and fills C++ objects from it through type-erased descriptions. ParseAndBind
 * parses the text and then calls Bind, which runs one Walk. Decode picks a case by the codec's
 * kind and calls itself for list elements, map entries and record fields, reaching their storage
 * through function pointers. Each nested step gets a PathLink to its parent, from which an error
 * message spells out the place. Rules run on a record only after its fields are decoded, and the
 * walk keeps just its first error, which in strict mode also ends it.
 */
#include "common/json/bind.hpp"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "common/json/encode.hpp"

namespace common::json::bind_detail {

namespace {

using nlohmann::json;
using Kind = Codec::Kind;

// Checked on the raw text before a tree is built, which bounds the nesting Decode can meet in
// parsed input.
constexpr std::size_t kMaxDepth = 512;

// The way to a value inside the document, kept on the stack and turned into
// text only for an error message.
struct PathLink {
  enum class Step : std::uint8_t { kField, kKey, kIndex };
  const PathLink* parent;
  Step step;
  // A view of the declared field name or of the JSON key, so both must outlive the link; index
  // counts only for kIndex.
  std::string_view name;
  std::size_t index;
};

// Folds ASCII letters by hand, so the result does not depend on the locale; bytes outside A-Z must
// match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// `a.b[2]`, with names from the input cut to an excerpt.
void AppendRequestPath(std::string& out, const PathLink* path) {
  if (path == nullptr) return;
  // The parent goes first, so the text reads from the outermost step inwards.
  AppendRequestPath(out, path->parent);
  if (path->step == PathLink::Step::kIndex) {
    out.push_back('[');
    out.append(std::to_string(path->index));
    out.push_back(']');
  } else {
    if (path->parent != nullptr) out.push_back('.');
    out.append(Excerpt(path->name));
  }
}

// `a.b`: an element of a list is named as its list, a map's entry by its key.
void AppendConfigPath(std::string& out, const PathLink* path) {
  if (path == nullptr) return;
  AppendConfigPath(out, path->parent);
  switch (path->step) {
    // Skipped on purpose: the port of the second entry in servers reads "servers.port".
    case PathLink::Step::kIndex:
      break;
    case PathLink::Step::kField:
      if (!out.empty()) out.push_back('.');
      out.append(path->name);
      break;
    case PathLink::Step::kKey:
      out.push_back('.');
      out.append(path->name);
      break;
  }
}

std::string NumberText(double value) {
  // Without a precision to_chars gives the shortest text that reads back as the same double, so a
  // bound of 150.0 prints as "150".
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return std::to_string(value);
  return std::string(buf, end);
}

std::size_t Utf8Length(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so a two-byte "é" has
    // length 1.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Integers are stored through their width; the bits of a value in range are
// the same for its signed and unsigned forms.
void StoreInteger(void* out, std::size_t size, std::uint64_t bits) {
  // Narrowing drops the high bits, so the caller must have checked the range. For example, -1
  // arrives as 64 one bits, case 1 stores 0xFF, and an int8_t field reads that as -1 again.
  switch (size) {
    case 1: {
      auto v = static_cast<std::uint8_t>(bits);
      std::memcpy(out, &v, 1);
      break;
    }
    case 2: {
      auto v = static_cast<std::uint16_t>(bits);
      std::memcpy(out, &v, 2);
      break;
    }
    case 4: {
      auto v = static_cast<std::uint32_t>(bits);
      std::memcpy(out, &v, 4);
      break;
    }
    default:
      std::memcpy(out, &bits, 8);
      break;
  }
}

// Reads the integer at its own width before widening, so a signed value keeps its sign. The
// variant alternative is chosen by index: 1 for signed, 2 for unsigned.
template <class S, class U>
Scalar LoadAs(const void* p, bool isSigned) {
  if (isSigned) {
    S v;
    std::memcpy(&v, p, sizeof v);
    return Scalar(std::in_place_index<1>, static_cast<std::int64_t>(v));
  }
  U v;
  std::memcpy(&v, p, sizeof v);
  return Scalar(std::in_place_index<2>, static_cast<std::uint64_t>(v));
}

// A number or text field's value.
Scalar Load(const void* p, const Codec& c) {
  switch (c.kind) {
    case Kind::kString:
      return Scalar(std::in_place_index<0>, *static_cast<const std::string*>(p));
    case Kind::kFloat:
      if (c.size == sizeof(float)) return Scalar(std::in_place_index<3>, *static_cast<const float*>(p));
      return Scalar(std::in_place_index<3>, *static_cast<const double*>(p));
    // Only integers may get here. RuleFits admits Min, Max and OneOf on numbers and texts alone,
    // so no bool, list or record codec is passed in.
    default: {
      bool isSigned = c.kind == Kind::kSigned;
      switch (c.size) {
        case 1:
          return LoadAs<std::int8_t, std::uint8_t>(p, isSigned);
        case 2:
          return LoadAs<std::int16_t, std::uint16_t>(p, isSigned);
        case 4:
          return LoadAs<std::int32_t, std::uint32_t>(p, isSigned);
        default:
          return LoadAs<std::int64_t, std::uint64_t>(p, isSigned);
      }
    }
  }
}

json ToJSON(const Scalar& s) {
  return std::visit([](const auto& v) { return json(v); }, s);
}

double ToDouble(const Scalar& s) {
  return std::visit(
      [](const auto& v) -> double {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(v)>, std::string>) {
          // Needed only because visit must handle every alternative; Min and Max do not compile on
          // a text field.
          return 0;
        } else {
          return static_cast<double>(v);
        }
      },
      s);
}

bool IsEmptyValue(void* value, const Codec& c) {
  switch (c.kind) {
    case Kind::kString:
      return static_cast<const std::string*>(value)->empty();
    case Kind::kList:
    case Kind::kMap:
      return c.count(value) == 0;
    case Kind::kOptional:
      // Looks through the optional, so one that holds an empty text counts as empty too.
      return !c.has(value) || IsEmptyValue(c.value(value), c.element());
    case Kind::kAny: {
      const auto& j = *static_cast<const json*>(value);
      return j.is_null() || ((j.is_string() || j.is_array() || j.is_object()) && j.empty());
    }
    default:
      // Numbers, booleans and records are never empty: a required integer sent as 0 passes.
      return false;
  }
}

std::optional<std::string> ApplyRule(const RuleDesc& rule, void* value, const Codec* c) {
  // Rules look at the value inside optionals; an empty one passes.
  while (c->kind == Kind::kOptional) {
    if (!c->has(value)) return std::nullopt;
    value = c->value(value);
    c = &c->element();
  }
  switch (rule.kind) {
    case RuleDesc::Kind::kMin:
      // Both bounds are inclusive and compared as doubles: with Min(0) a value of 0 passes and -1
      // fails.
      if (ToDouble(Load(value, *c)) < rule.bound) return "must be at least " + NumberText(rule.bound);
      return std::nullopt;
    case RuleDesc::Kind::kMax:
      if (ToDouble(Load(value, *c)) > rule.bound) return "must be at most " + NumberText(rule.bound);
      return std::nullopt;
    case RuleDesc::Kind::kLength: {
      const bool text = c->kind == Kind::kString;
      // A text is measured in UTF-8 characters, not bytes; otherwise the codec counts the items of
      // the list or map.
      std::size_t length = text ? Utf8Length(*static_cast<const std::string*>(value)) : c->count(value);
      if (length < rule.min) {
        return text ? "must be at least " + std::to_string(rule.min) + " characters long"
                    : "must have at least " + std::to_string(rule.min) + " items";
      }
      if (length > rule.max) {
        return text ? "must be at most " + std::to_string(rule.max) + " characters long"
                    : "must have at most " + std::to_string(rule.max) + " items";
      }
      return std::nullopt;
    }
    case RuleDesc::Kind::kOneOf: {
      // Compared as JSON values because the variants may differ in type: a signed field holding 2
      // matches an allowed unsigned 2 or 2.0, which the variants' own comparison would refuse.
      json given = ToJSON(Load(value, *c));
      std::string text = "must be one of: ";
      for (std::size_t i = 0; i < rule.allowed.size(); ++i) {
        json allowed = ToJSON(rule.allowed[i]);
        if (allowed == given) return std::nullopt;
        if (i > 0) text.append(", ");
        // Texts are listed bare, without the quotes that dump would add.
        text.append(allowed.is_string() ? allowed.get_ref<const std::string&>() : allowed.dump());
      }
      return text;
    }
    case RuleDesc::Kind::kCheck:
      // The predicate's type is erased; test casts it and the value back, so value must already
      // point inside any optional, as the loop above ensures.
      if (!rule.test(rule.predicate.get(), value)) return rule.message;
      return std::nullopt;
  }
  return std::nullopt;
}

// One binding run. It keeps a reference to the options, which must outlive it, and the first
// error, which later failures do not replace.
class Walk {
 public:
  explicit Walk(const BindOptions& options) : options_(options) {}

  // Moves the text out but leaves the optional engaged, so read it once, after Decode.
  std::optional<std::string> TakeError() { return std::move(error_); }

  // Writes j into out, which must point to an object of the type c describes, as the casts are
  // unchecked. A null path means the top-level value. Null is dealt with first, so the switch sees
  // only real values.
  void Decode(const json& j, void* out, const Codec& c, const PathLink* path) {
    if (j.is_null()) {
      // A request body of null is no record: left as it was, its required
      // fields would pass unchecked. (A configuration section of null
      // stays as absent.)
      if (path == nullptr && c.kind == Kind::kRecord && options_.texts == BindOptions::Texts::kRequestBody) {
        return Fail(j, path, "must be an object", "object");
      }
      if (options_.nullResetsOptional) {
        if (c.kind == Kind::kOptional) c.reset(out);
        if (c.kind == Kind::kAny) *static_cast<json*>(out) = nullptr;
      }
      return;  // leaves every other value as it was
    }
    switch (c.kind) {
      case Kind::kBool:
        if (!j.is_boolean()) return Fail(j, path, "must be a boolean", "bool");
        *static_cast<bool*>(out) = j.get<bool>();
        return;
      case Kind::kSigned:
      case Kind::kUnsigned:
        return DecodeInteger(j, out, c, path);
      case Kind::kFloat:
        if (!j.is_number()) return Fail(j, path, "must be a number", "number");
        if (c.size == sizeof(float)) {
          *static_cast<float*>(out) = j.get<float>();
        } else {
          *static_cast<double*>(out) = j.get<double>();
        }
        return;
      case Kind::kString:
        if (!j.is_string()) return Fail(j, path, "must be a string", "string");
        *static_cast<std::string*>(out) = j.get_ref<const std::string&>();
        return;
      case Kind::kAny:
        *static_cast<json*>(out) = j;
        return;
      case Kind::kOptional:
        // The path stays the same, since an optional adds no step. emplace keeps a value already
        // there, and the optional stays engaged even if decoding into it then fails.
        return Decode(j, c.emplace(out), c.element(), path);
      case Kind::kList: {
        if (!j.is_array()) return Fail(j, path, "must be an array", "list");
        // Clearing first makes resize build fresh elements. Otherwise old ones would show through
        // wherever a new element is null or lacks a member.
        c.clear(out);
        c.resize(out, j.size());
        const Codec& element = c.element();
        for (std::size_t i = 0; i < j.size(); ++i) {
          PathLink link{path, PathLink::Step::kIndex, {}, i};
          Decode(j[i], c.at(out, i), element, &link);
          if (Stopped()) return;
        }
        return;
      }
      case Kind::kMap: {
        if (!j.is_object()) return Fail(j, path, "must be an object", "object");
        if (!options_.mergeMaps) c.clear(out);
        const Codec& element = c.element();
        for (auto it = j.begin(); it != j.end(); ++it) {
          PathLink link{path, PathLink::Step::kKey, it.key(), 0};
          // slot makes the entry before the value is looked at, so a null value still adds a key.
          // When maps are merged, an existing entry is decoded over and keeps what the input does
          // not mention.
          Decode(it.value(), c.slot(out, it.key()), element, &link);
          if (Stopped()) return;
        }
        return;
      }
      case Kind::kRecord:
        return DecodeRecord(j, out, c.record(), path);
    }
  }

 private:
  // Checked after each nested step that can fail: a strict walk unwinds at once, while a lenient
  // one goes on filling with the error already set.
  bool Stopped() const { return error_.has_value() && options_.stopAtFirstError; }

  std::string Where(const PathLink* path) const {
    std::string out;
    if (options_.texts == BindOptions::Texts::kRequestBody) {
      if (path == nullptr) return "request body";
      out = "field \"";
      AppendRequestPath(out, path);
      out.push_back('"');
    } else {
      AppendConfigPath(out, path);
    }
    return out;
  }

  // A value of the wrong kind. The first failure is the one reported.
  void Fail(const json& j, const PathLink* path, std::string_view text, std::string_view want) {
    if (error_) return;
    if (options_.texts == BindOptions::Texts::kRequestBody) {
      error_ = Where(path) + " " + std::string(text);
    } else {
      error_ = "json: cannot unmarshal " + std::string(j.type_name()) + " " + Encode(j) + " into field " +
               Where(path) + " of type " + std::string(want);
    }
  }

  // A value that breaks a declared rule.
  void FailRule(const PathLink* path, const std::string& text) {
    if (error_) return;
    if (options_.texts == BindOptions::Texts::kRequestBody) {
      error_ = Where(path) + " " + text;
    } else {
      error_ = "field \"" + Where(path) + "\" " + text;
    }
  }

  void DecodeInteger(const json& j, void* out, const Codec& c, const PathLink* path) {
    auto range = [&] {
      Fail(j, path, "must be an integer from " + std::to_string(c.min) + " to " + std::to_string(c.max),
           "integer");
    };
    // Must come before the signed test, which is also true for unsigned numbers; a value above the
    // int64_t maximum would be misread there. No lower check is needed, as no integer type has a
    // minimum above 0.
    if (j.is_number_unsigned()) {
      auto u = j.get<std::uint64_t>();
      if (u > c.max) return range();
      return StoreInteger(out, c.size, u);
    }
    if (j.is_number_integer()) {
      auto i = j.get<std::int64_t>();
      // The i > 0 guard keeps a negative value from turning into a huge unsigned one. For an
      // unsigned field c.min is 0, so -1 is refused by the first test.
      if (i < c.min || (i > 0 && static_cast<std::uint64_t>(i) > c.max)) return range();
      return StoreInteger(out, c.size, static_cast<std::uint64_t>(i));
    }
    if (!j.is_number_float() || !options_.wholeFloatsAsIntegers)
      return Fail(j, path, "must be an integer", "integer");
    // For a uint8_t field 255.0 is stored as 255, while 3.5 fails the trunc test and 256.0 the
    // upper limit.
    double d = j.get<double>();
    // max + 1 is a power of two, exact as a double where max itself is not.
    if (std::trunc(d) != d || d < static_cast<double>(c.min) || d >= static_cast<double>(c.max) + 1.0) {
      return Fail(j, path, "must be an integer", "integer");
    }
    // Goes through int64_t because converting a negative double straight to an unsigned type is
    // undefined.
    if (d < 0) return StoreInteger(out, c.size, static_cast<std::uint64_t>(static_cast<std::int64_t>(d)));
    StoreInteger(out, c.size, static_cast<std::uint64_t>(d));
  }

  void DecodeRecord(const json& j, void* out, const RecordDesc& record, const PathLink* path) {
    if (!j.is_object()) return Fail(j, path, "must be an object", "object");
    // True where the member exists and is not null. Fields are visited in declaration order, so
    // that order, not the input's, decides which error is first.
    std::vector<bool> present(record.fields.size());
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
      const FieldDesc& field = record.fields[i];
      const json* member = FindMember(j, field.name);
      if (member == nullptr) continue;
      present[i] = !member->is_null();
      PathLink link{path, PathLink::Step::kField, field.name, 0};
      Decode(*member, field.access(field.member, out), field.codec(), &link);
      if (Stopped()) return;
    }
    // Rules look at the decoded record, after every field is in.
    for (std::size_t i = 0; i < record.fields.size(); ++i) {
      const FieldDesc& field = record.fields[i];
      if (!field.required && (field.rules.empty() || !present[i])) continue;
      PathLink link{path, PathLink::Step::kField, field.name, 0};
      void* value = field.access(field.member, out);
      const Codec& c = field.codec();
      // Presence counts, not just the value: an absent required member fails even if the field
      // already held something.
      if (field.required && (!present[i] || IsEmptyValue(value, c))) {
        FailRule(&link, "is required");
        if (Stopped()) return;
        continue;
      }
      if (!present[i]) continue;
      for (const RuleDesc& rule : field.rules) {
        if (auto text = ApplyRule(rule, value, &c)) {
          FailRule(&link, *text);
          if (Stopped()) return;
          // One broken rule per field is enough. In a lenient walk a field that failed to decode
          // gets here too, but the earlier error is kept.
          break;
        }
      }
    }
  }

  const BindOptions& options_;
  std::optional<std::string> error_;
};

std::optional<std::string> Parse(std::string_view text, json& out) {
  // Gives blank input its own message instead of the parser's.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return "invalid JSON: empty body";
  if (!DepthWithin(text, kMaxDepth)) return "invalid JSON: nested too deeply";
  try {
    out = json::parse(text.begin(), text.end());
    return std::nullopt;
  } catch (const json::exception& e) {
    // Not only syntax errors: a number beyond the range of a double
    // ("1e999") fails as out_of_range. Either is the client's fault.
    std::string_view what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (what.starts_with("[json.exception.")) {
      std::size_t close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return "invalid JSON: " + QuoteExcerpts(what);
  }
}

}  // namespace

// The limit does not count the added dots. With limit 64 and a three-byte character at bytes 63 to
// 65, byte 64 is a continuation byte, so the cut moves to 63 and the character is dropped whole.
std::string Excerpt(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  // Back up to the first byte of a UTF-8 sequence, so the cut never splits a character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out.append("...");
  return out;
}

std::string QuoteExcerpts(std::string_view message) {
  // The library quotes what it read between single quotes, e.g. "last read:
  // '...'; expected ..." or "number overflow parsing '...'"; that text may
  // hold most of the body.
  std::size_t open = message.find('\'');
  if (open == std::string_view::npos) return Excerpt(message, kMaxMessageBytes);
  // Searched from the end, as the quoted input may hold quotes itself. The longer marker comes
  // first because the "expected" part can hold quotes too, which a plain search for the last quote
  // would hit.
  std::size_t close = message.rfind("'; expected ");
  if (close == std::string_view::npos || close <= open) close = message.rfind('\'');
  // True when the message has a single quote mark, so there is no quoted span to cut.
  if (close <= open) return Excerpt(message, kMaxMessageBytes);
  std::string out(message.substr(0, open + 1));
  out.append(Excerpt(message.substr(open + 1, close - open - 1)));
  out.append(Excerpt(message.substr(close), kMaxMessageBytes));
  return out;
}

// An exact match wins wherever it stands: for "name", {"Name":1,"name":2} gives 2. The pointer
// leads into object and lasts only as long as that member does.
const json* FindMember(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto exact = object.find(name);
  if (exact != object.end()) return &*exact;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFold(it.key(), name)) return &*it;
  }
  return nullptr;
}

std::optional<std::string> Bind(const json& value, void* out, const Codec& codec,
                                const BindOptions& options) {
  Walk walk(options);
  walk.Decode(value, out, codec, nullptr);
  return walk.TakeError();
}

}  // namespace common::json::bind_detail

namespace common::json {

std::optional<std::string> ParseAndBind(std::string_view text, void* out, const bind_detail::Codec& codec) {
  nlohmann::json value;
  // Returns before out is touched, so text that does not parse leaves the target as it was.
  if (auto failed = bind_detail::Parse(text, value)) return failed;
  return bind_detail::Bind(value, out, codec, kStrict);
}

}  // namespace common::json
