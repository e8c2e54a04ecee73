#include "iutils/json/jsonrec.h"

#include <locale.h>
#include <stdlib.h>

#include <cmath>

namespace vemtar::json::detail {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether token is a JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool isJsonNumber(std::string_view t) {
  size_t i = 0;
  auto digits = [&] {
    size_t from = i;
    while (i < t.size() && isDigit(t[i])) ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.' && (++i, !digits())) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

}  // namespace

bool overflows(const std::string& token) {
  static const locale_t c = ::newlocale(LC_ALL_MASK, "C", nullptr);
  if (c == nullptr) return std::isinf(std::strtod(token.c_str(), nullptr));
  return std::isinf(::strtod_l(token.c_str(), nullptr, c));
}

// A number refused for its range has at least five characters ("0e309",
// "1e309"), so the zero fits.
std::string withoutOverflows(std::string_view text, std::vector<OverflowNumber>& found,
                             bool (*refused)(const std::string& token)) {
  std::string out(text);
  size_t ordinal = 0;
  bool inString = false, escaped = false;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      ++i;
    } else if (c == '"') {
      inString = true;
      ++i;
    } else if (c == '-' || isDigit(c)) {
      size_t end = i;
      auto inNumber = [](char d) { return isDigit(d) || d == '+' || d == '-' || d == '.' || d == 'e' || d == 'E'; };
      while (end < text.size() && inNumber(text[end])) ++end;
      std::string token(text.substr(i, end - i));
      if (token.size() >= 3 && isJsonNumber(token) && refused(token)) {
        out.replace(i, token.size(), "0." + std::string(token.size() - 2, '0'));
        found.push_back({ordinal, std::move(token)});
      }
      ++ordinal;
      i = end;
    } else {
      ++i;
    }
  }
  return out;
}

std::string Parse(std::string_view text, Value& out) {
  if (tooDeep(text)) return "json: exceeded max depth";
  ValueBuilder builder(out);
  bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  std::string error = builder.error();
  if (!parsed && builder.overflowError()) {
    // Rare: parsed once more, with the numbers out of range set aside.
    out = Value();
    std::vector<OverflowNumber> found;
    std::string stand = withoutOverflows(text, found);
    ValueBuilder again(out, &found);
    parsed = nlohmann::json::sax_parse(stand.begin(), stand.end(), &again);
    error = again.error();
  }
  if (!parsed) return error.empty() ? "json: invalid input" : error;
  // The parser takes a NUL byte for the end of the input: what follows it was
  // never looked at. A NUL anywhere before the end of the value fails the parse,
  // so one found now trails the value.
  if (text.find('\0') != std::string_view::npos) return "json: invalid character '\\x00' after top-level value";
  return "";
}

}  // namespace vemtar::json::detail
