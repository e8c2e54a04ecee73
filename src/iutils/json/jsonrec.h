#pragma once

// JSON record codec. A record declares its fields once, in order:
//
//   struct MgmtAp { std::string Mac; bool Zigbee = false; int64_t ZigbeeType = 0; };
//   VEMTAR_JSON_RECORD(MgmtAp, Mac, Zigbee, ZigbeeType)
//
// Decoding matches keys without regard to case, ignores unknown keys, leaves
// missing fields untouched, and checks each value's JSON type: a value of the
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

// Parsed input keeps the keys in document order, so that of two keys matching
// one field the later one wins.
using Doc = nlohmann::ordered_json;

// Deeper input is refused before parsing: copying a value that nests without
// bound would recurse without bound.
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

inline std::string jsonTypeName(const Doc& v) {
  switch (v.type()) {
    case Doc::value_t::string: return "string";
    case Doc::value_t::boolean: return "bool";
    case Doc::value_t::number_integer:
    case Doc::value_t::number_unsigned:
    case Doc::value_t::number_float: return "number " + v.dump();
    case Doc::value_t::array: return "array";
    case Doc::value_t::object: return "object";
    default: return "null";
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
void decodeValue(const Doc& v, T& out, std::string& err, const std::string& where);

inline void setErr(std::string& err, const Doc& v, const std::string& where, const std::string& want) {
  if (err.empty()) err = "json: cannot unmarshal " + jsonTypeName(v) + " into field " + where + " of type " + want;
}

template <Record R>
void decodeRecord(const Doc& obj, R& out, std::string& err, const std::string& where) {
  constexpr auto fields = jsonFields(static_cast<const R*>(nullptr));
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    bool done = false;
    std::apply(
        [&](const auto&... f) {
          // Exact match first, as a key may differ from another field only in case.
          ((done = done || (it.key() == f.name && (decodeValue(it.value(), out.*(f.member), err, where + "." + f.name), true))), ...);
          ((done = done || (iequals(it.key(), f.name) && (decodeValue(it.value(), out.*(f.member), err, where + "." + f.name), true))), ...);
        },
        fields);
  }
}

template <class T>
void decodeValue(const Doc& v, T& out, std::string& err, const std::string& where) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = nlohmann::json(v);
  } else if (v.is_null()) {
    // null leaves the field as it is
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_string()) out = v.get_ref<const std::string&>();
    else setErr(err, v, where, typeName<T>());
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.is_boolean()) out = v.get<bool>();
    else setErr(err, v, where, typeName<T>());
  } else if constexpr (std::is_integral_v<T>) {
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) out = static_cast<T>(u);
      else setErr(err, v, where, typeName<T>());
    } else if (v.is_number_integer()) {
      auto s = v.get<int64_t>();
      bool fits;
      if constexpr (std::is_signed_v<T>) fits = s >= std::numeric_limits<T>::min() && s <= std::numeric_limits<T>::max();
      else fits = s >= 0 && static_cast<uint64_t>(s) <= std::numeric_limits<T>::max();
      if (fits) out = static_cast<T>(s);
      else setErr(err, v, where, typeName<T>());
    } else {
      setErr(err, v, where, typeName<T>());
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (v.is_number()) out = v.get<T>();
    else setErr(err, v, where, typeName<T>());
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) {
      setErr(err, v, where, typeName<T>());
      return;
    }
    out.clear();
    out.resize(v.size());
    for (size_t i = 0; i < v.size(); ++i) decodeValue(v[i], out[i], err, where);
  } else {
    static_assert(Record<T>, "unsupported JSON field type");
    if (v.is_object()) decodeRecord(v, out, err, where);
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
  if (detail::tooDeep(text)) return "json: exceeded max depth";
  detail::Doc v = detail::Doc::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) {
    // Re-parse with exceptions only to get the parser's message.
    try {
      auto again = detail::Doc::parse(text.begin(), text.end());
      (void)again;
    } catch (const nlohmann::json::exception& e) {
      return e.what();
    }
    return "json: invalid input";
  }
  std::string err;
  std::string where = detail::rootName<T>();
  if constexpr (Record<T>) {
    if (!v.is_object()) {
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
