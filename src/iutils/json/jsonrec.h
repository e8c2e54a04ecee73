#pragma once

// JSON record codec. A record declares its fields once, in order:
//
//   struct MgmtAp { std::string Mac; bool Zigbee = false; int64_t ZigbeeType = 0; };
//   VEMTAR_JSON_RECORD(MgmtAp, Mac, Zigbee, ZigbeeType)
//
// Decoding matches keys without regard to case, ignores unknown keys whatever
// their value (a number out of the range of a double too), leaves missing
// fields untouched, and checks each value's JSON type: a value of the
// wrong type (a text for a number, 3.9 or 1e3 for an integer, true for a number)
// is reported as an error while the other fields are still filled. The text
// must hold exactly one JSON value (white space around it allowed).
// Encoding is compact, in declaration order, with no line end.
//
// Field types: std::string, bool, integers, floating point, nlohmann::json
// (any value, kept as is), std::vector<T> and nested records.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace vemtar::json {

template <class R, class M>
struct Field {
  const char* name;
  M R::*member;
};

template <class R, class M>
constexpr Field<R, M> field(const char* name, M R::*member) {
  return {name, member};
}

template <class T>
concept Record = requires { jsonFields(static_cast<const T*>(nullptr)); };

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

namespace detail {

// Parsed input. Objects keep every key in document order, a repeated one too,
// so that of two keys matching one field the later one wins. Built by the event
// parser without looking any key up, so parsing costs time linear in the input.
struct Member;
struct Value {
  // Overflow: a number out of the range of a double, its text in s.
  enum class Kind : uint8_t { Null, Bool, Int, Uint, Float, String, Array, Object, Overflow };
  Kind kind = Kind::Null;
  union {
    bool b;
    int64_t i;
    uint64_t u;
    double f;
  };
  std::string s;
  std::vector<Member> children;  // array items (key unused) or object members

  Value() : u(0) {}
};
struct Member {
  std::string key;
  Value value;
};

// Deeper input is refused before parsing: the parsed value is converted and
// released recursively.
constexpr int kMaxDepth = 1000;

inline bool tooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// A number of the text out of the range of a double: nlohmann's parser fails
// the whole text on one, so the parser is given a copy of the text in which a
// number of the same length stands in its place.
struct OverflowNumber {
  size_t ordinal;     // among the numbers of the text, from 0
  std::string token;  // as written
};

// Whether a JSON number is out of the range of a double as nlohmann's parser
// finds it: its conversion, made in the "C" locale, gives an infinity.
bool overflows(const std::string& token);

// A copy of text in which each JSON number that the parser refuses for its
// range (refused(token), by default nlohmann's rule) is replaced by a zero of
// the same length ("0.000"), so that the parser takes the text, with its
// positions unchanged. Fills found with those numbers.
std::string withoutOverflows(std::string_view text, std::vector<OverflowNumber>& found,
                             bool (*refused)(const std::string& token) = overflows);

// Event handler of nlohmann's parser that builds a Value.
class ValueBuilder {
 public:
  // overflows (may be null): those of the text, in order; the numbers in
  // their places become values of kind Overflow. Must outlive the builder.
  explicit ValueBuilder(Value& root, const std::vector<OverflowNumber>* overflows = nullptr)
      : root_(root), overflows_(overflows) {}

  bool null() { return slot(), true; }
  bool boolean(bool v) {
    Value& x = slot();
    x.kind = Value::Kind::Bool;
    x.b = v;
    return true;
  }
  bool number_integer(int64_t v) {
    Value& x = number();
    if (x.kind != Value::Kind::Overflow) x.kind = Value::Kind::Int, x.i = v;
    return true;
  }
  bool number_unsigned(uint64_t v) {
    Value& x = number();
    if (x.kind != Value::Kind::Overflow) x.kind = Value::Kind::Uint, x.u = v;
    return true;
  }
  bool number_float(double v, const std::string&) {
    Value& x = number();
    if (x.kind != Value::Kind::Overflow) x.kind = Value::Kind::Float, x.f = v;
    return true;
  }
  bool string(std::string& v) {
    Value& x = slot();
    x.kind = Value::Kind::String;
    x.s = std::move(v);
    return true;
  }
  bool binary(nlohmann::json::binary_t&) { return false; }  // not part of JSON text
  bool start_object(size_t) { return open(Value::Kind::Object); }
  bool key(std::string& k) {
    open_.back()->children.push_back(Member{std::move(k), Value()});
    return true;
  }
  bool end_object() { return open_.pop_back(), true; }
  bool start_array(size_t) { return open(Value::Kind::Array); }
  bool end_array() { return open_.pop_back(), true; }
  bool parse_error(size_t, const std::string&, const nlohmann::json::exception& e) {
    error_ = e.what();
    overflowError_ = e.id == kOverflowErrorId;
    return false;
  }

  const std::string& error() const { return error_; }
  // Whether the parse failed on a number out of the range of a double.
  bool overflowError() const { return overflowError_; }

 private:
  static constexpr int kOverflowErrorId = 406;

  // The slot of the next number, of kind Overflow when the number stands in for one.
  Value& number() {
    Value& x = slot();
    if (overflows_ && nextOverflow_ < overflows_->size() && (*overflows_)[nextOverflow_].ordinal == numbers_) {
      x.kind = Value::Kind::Overflow;
      x.s = (*overflows_)[nextOverflow_++].token;
    }
    ++numbers_;
    return x;
  }

  // Where the next value goes. A container stays in place while it is open:
  // its parent gets no further children until it is closed.
  Value& slot() {
    if (open_.empty()) return root_;
    Value& top = *open_.back();
    if (top.kind == Value::Kind::Array) top.children.push_back(Member{});
    return top.children.back().value;  // an object member was added by key()
  }
  bool open(Value::Kind kind) {
    Value& x = slot();
    x.kind = kind;
    open_.push_back(&x);
    return true;
  }

  Value& root_;
  const std::vector<OverflowNumber>* overflows_;
  size_t nextOverflow_ = 0;
  size_t numbers_ = 0;  // numbers seen so far
  std::vector<Value*> open_;  // the containers not closed yet, innermost last
  std::string error_;
  bool overflowError_ = false;
};

// Parses text (at most kMaxDepth deep) into out; the parser's error, or none.
std::string Parse(std::string_view text, Value& out);

inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

inline std::string jsonTypeName(const Value& v) {
  switch (v.kind) {
    case Value::Kind::String: return "string";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Int: return "number " + std::to_string(v.i);
    case Value::Kind::Uint: return "number " + std::to_string(v.u);
    case Value::Kind::Float: return "number " + nlohmann::json(v.f).dump();
    case Value::Kind::Overflow: return "number " + v.s;
    case Value::Kind::Array: return "array";
    case Value::Kind::Object: return "object";
    default: return "null";
  }
}

// The first number out of the range of a double in v, or null.
inline const Value* findOverflow(const Value& v) {
  if (v.kind == Value::Kind::Overflow) return &v;
  for (const auto& m : v.children)
    if (const Value* o = findOverflow(m.value)) return o;
  return nullptr;
}

// The value as nlohmann::json; of repeated keys the later one wins. Holds no
// number out of the range of a double (see findOverflow).
inline nlohmann::json toJson(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Bool: return v.b;
    case Value::Kind::Int: return v.i;
    case Value::Kind::Uint: return v.u;
    case Value::Kind::Float: return v.f;
    case Value::Kind::String: return v.s;
    case Value::Kind::Array: {
      nlohmann::json a = nlohmann::json::array();
      for (const auto& m : v.children) a.push_back(toJson(m.value));
      return a;
    }
    case Value::Kind::Object: {
      nlohmann::json o = nlohmann::json::object();
      for (const auto& m : v.children) o[m.key] = toJson(m.value);
      return o;
    }
    default: return nullptr;
  }
}

template <class T>
std::string typeName() {
  if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) return "int" + std::to_string(sizeof(T) * 8);
  else if constexpr (std::is_integral_v<T>) return "uint" + std::to_string(sizeof(T) * 8);
  else if constexpr (std::is_floating_point_v<T>) return "float64";
  else if constexpr (IsVector<T>::value) return "[]" + typeName<typename T::value_type>();
  else return "object";
}

// Decodes v into out; on a type mismatch sets err (first one wins) and leaves out as is.
template <class T>
void decodeValue(const Value& v, T& out, std::string& err, const std::string& where);

inline void setErr(std::string& err, const Value& v, const std::string& where, const std::string& want) {
  if (err.empty()) err = "json: cannot unmarshal " + jsonTypeName(v) + " into field " + where + " of type " + want;
}

template <Record R>
void decodeRecord(const Value& obj, R& out, std::string& err, const std::string& where) {
  constexpr auto fields = jsonFields(static_cast<const R*>(nullptr));
  for (const Member& m : obj.children) {
    bool done = false;
    std::apply(
        [&](const auto&... f) {
          // Exact match first, as a key may differ from another field only in case.
          ((done = done || (m.key == f.name && (decodeValue(m.value, out.*(f.member), err, where + "." + f.name), true))), ...);
          ((done = done || (iequals(m.key, f.name) && (decodeValue(m.value, out.*(f.member), err, where + "." + f.name), true))), ...);
        },
        fields);
  }
}

template <class T>
void decodeValue(const Value& v, T& out, std::string& err, const std::string& where) {
  using K = Value::Kind;
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    if (const Value* o = findOverflow(v)) setErr(err, *o, where, typeName<double>());
    else out = toJson(v);
  } else if (v.kind == K::Null) {
    // null leaves the field as it is
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.kind == K::String) out = v.s;
    else setErr(err, v, where, typeName<T>());
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.kind == K::Bool) out = v.b;
    else setErr(err, v, where, typeName<T>());
  } else if constexpr (std::is_integral_v<T>) {
    if (v.kind == K::Uint) {
      if (v.u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) out = static_cast<T>(v.u);
      else setErr(err, v, where, typeName<T>());
    } else if (v.kind == K::Int) {
      int64_t s = v.i;
      bool fits;
      if constexpr (std::is_signed_v<T>) fits = s >= std::numeric_limits<T>::min() && s <= std::numeric_limits<T>::max();
      else fits = s >= 0 && static_cast<uint64_t>(s) <= std::numeric_limits<T>::max();
      if (fits) out = static_cast<T>(s);
      else setErr(err, v, where, typeName<T>());
    } else {
      setErr(err, v, where, typeName<T>());
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (v.kind == K::Float) out = static_cast<T>(v.f);
    else if (v.kind == K::Int) out = static_cast<T>(v.i);
    else if (v.kind == K::Uint) out = static_cast<T>(v.u);
    else setErr(err, v, where, typeName<T>());
  } else if constexpr (IsVector<T>::value) {
    if (v.kind != K::Array) {
      setErr(err, v, where, typeName<T>());
      return;
    }
    out.clear();
    out.resize(v.children.size());
    for (size_t i = 0; i < v.children.size(); ++i) decodeValue(v.children[i].value, out[i], err, where);
  } else {
    static_assert(Record<T>, "unsupported JSON field type");
    if (v.kind == K::Object) decodeRecord(v, out, err, where);
    else setErr(err, v, where, typeName<T>());
  }
}

template <class T>
nlohmann::ordered_json encodeValue(const T& v) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    // Converted, not dumped and re-parsed: a dump would throw on invalid UTF-8.
    return nlohmann::ordered_json(v);
  } else if constexpr (IsVector<T>::value) {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& e : v) arr.push_back(encodeValue(e));
    return arr;
  } else if constexpr (Record<T>) {
    nlohmann::ordered_json obj = nlohmann::ordered_json::object();
    constexpr auto fields = jsonFields(static_cast<const T*>(nullptr));
    std::apply([&](const auto&... f) { ((obj[f.name] = encodeValue(v.*(f.member))), ...); }, fields);
    return obj;
  } else {
    return nlohmann::ordered_json(v);
  }
}

template <class T>
std::string rootName() {
  if constexpr (Record<T>) return jsonRecordName(static_cast<const T*>(nullptr));
  else return typeName<T>();
}

}  // namespace detail

// Decodes text into out. Returns the empty text on success, else the error;
// on a type error the fields that could be read are still filled.
template <class T>
std::string Decode(std::string_view text, T& out) {
  detail::Value v;
  if (std::string err = detail::Parse(text, v); !err.empty()) return err;
  std::string err;
  std::string where = detail::rootName<T>();
  if constexpr (Record<T>) {
    if (v.kind != detail::Value::Kind::Object) {
      detail::setErr(err, v, where, "object");
      return err;
    }
    detail::decodeRecord(v, out, err, where);
  } else {
    detail::decodeValue(v, out, err, where);
  }
  return err;
}

// Compact JSON of v; invalid UTF-8 in texts is replaced, never thrown on.
template <class T>
std::string Encode(const T& v) {
  return detail::encodeValue(v).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Appends s as a JSON string, the same bytes Encode gives for it; for encoders
// that write large texts directly instead of building a document.
inline void AppendString(std::string& out, std::string_view s) {
  bool plain = true;
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vemtar::json

// --- field list macro ----------------------------------------------------
#define VEMTAR_JSON_EXPAND(x) x
#define VEMTAR_JSON_F(T, m) ::vemtar::json::field(#m, &T::m)
#define VEMTAR_JSON_F1(T, a) VEMTAR_JSON_F(T, a)
#define VEMTAR_JSON_F2(T, a, ...) VEMTAR_JSON_F(T, a), VEMTAR_JSON_EXPAND(VEMTAR_JSON_F1(T, __VA_ARGS__))
#define VEMTAR_JSON_F3(T, a, ...) VEMTAR_JSON_F(T, a), VEMTAR_JSON_EXPAND(VEMTAR_JSON_F2(T, __VA_ARGS__))
#define VEMTAR_JSON_F4(T, a, ...) VEMTAR_JSON_F(T, a), VEMTAR_JSON_EXPAND(VEMTAR_JSON_F3(T, __VA_ARGS__))
#define VEMTAR_JSON_F5(T, a, ...) VEMTAR_JSON_F(T, a), VEMTAR_JSON_EXPAND(VEMTAR_JSON_F4(T, __VA_ARGS__))
#define VEMTAR_JSON_F6(T, a, ...) VEMTAR_JSON_F(T, a), VEMTAR_JSON_EXPAND(VEMTAR_JSON_F5(T, __VA_ARGS__))
#define VEMTAR_JSON_F7(T, a, ...) VEMTAR_JSON_F(T, a), VEMTAR_JSON_EXPAND(VEMTAR_JSON_F6(T, __VA_ARGS__))
#define VEMTAR_JSON_F8(T, a, ...) VEMTAR_JSON_F(T, a), VEMTAR_JSON_EXPAND(VEMTAR_JSON_F7(T, __VA_ARGS__))
#define VEMTAR_JSON_F9(T, a, ...) VEMTAR_JSON_F(T, a), VEMTAR_JSON_EXPAND(VEMTAR_JSON_F8(T, __VA_ARGS__))
#define VEMTAR_JSON_F10(T, a, ...) VEMTAR_JSON_F(T, a), VEMTAR_JSON_EXPAND(VEMTAR_JSON_F9(T, __VA_ARGS__))
#define VEMTAR_JSON_F11(T, a, ...) VEMTAR_JSON_F(T, a), VEMTAR_JSON_EXPAND(VEMTAR_JSON_F10(T, __VA_ARGS__))
#define VEMTAR_JSON_F12(T, a, ...) VEMTAR_JSON_F(T, a), VEMTAR_JSON_EXPAND(VEMTAR_JSON_F11(T, __VA_ARGS__))
#define VEMTAR_JSON_F13(T, a, ...) VEMTAR_JSON_F(T, a), VEMTAR_JSON_EXPAND(VEMTAR_JSON_F12(T, __VA_ARGS__))
#define VEMTAR_JSON_F14(T, a, ...) VEMTAR_JSON_F(T, a), VEMTAR_JSON_EXPAND(VEMTAR_JSON_F13(T, __VA_ARGS__))
#define VEMTAR_JSON_F15(T, a, ...) VEMTAR_JSON_F(T, a), VEMTAR_JSON_EXPAND(VEMTAR_JSON_F14(T, __VA_ARGS__))
#define VEMTAR_JSON_F16(T, a, ...) VEMTAR_JSON_F(T, a), VEMTAR_JSON_EXPAND(VEMTAR_JSON_F15(T, __VA_ARGS__))
#define VEMTAR_JSON_PICK(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, N, ...) N
#define VEMTAR_JSON_FIELDS(T, ...)                                                                             \
  VEMTAR_JSON_EXPAND(VEMTAR_JSON_PICK(__VA_ARGS__, VEMTAR_JSON_F16, VEMTAR_JSON_F15, VEMTAR_JSON_F14,          \
                                      VEMTAR_JSON_F13, VEMTAR_JSON_F12, VEMTAR_JSON_F11, VEMTAR_JSON_F10,      \
                                      VEMTAR_JSON_F9, VEMTAR_JSON_F8, VEMTAR_JSON_F7, VEMTAR_JSON_F6,          \
                                      VEMTAR_JSON_F5, VEMTAR_JSON_F4, VEMTAR_JSON_F3, VEMTAR_JSON_F2,          \
                                      VEMTAR_JSON_F1)(T, __VA_ARGS__))

// Declares the fields of record T, in order. Use at namespace scope, in T's namespace.
#define VEMTAR_JSON_RECORD(T, ...)                                                         \
  inline constexpr auto jsonFields(const T*) { return std::make_tuple(VEMTAR_JSON_FIELDS(T, __VA_ARGS__)); } \
  inline const char* jsonRecordName(const T*) { return #T; }
