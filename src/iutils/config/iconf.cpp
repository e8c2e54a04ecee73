/*
 * Parses the service's INI dialect into an IniFile, writes it back in text form, and wraps it in
 * IniConf, which guards one parsed file with mu_. ParseIni attaches each comment line to the next
 * section header or key, and encodeValue picks quoting that lets Serialize output parse back to
 * the same values. Load must store conf_ first; until then every other IniConf call logs through
 * reportNull and returns its fall-back. Reads and writes go through lookup, which adds missing
 * sections and keys, so SaveTo also writes what reads created.
 */
#include "iutils/config/iconf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <string_view>

#include "iutils/common/fileio.h"

namespace vemtar {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kTripleQuote = "\"\"\"";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trimLeft(s);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// An empty name and "DEFAULT" both find the default section.
std::string normalSection(const std::string& name) { return name.empty() ? kIniDefaultSection : name; }

// Names that the file format could not carry back are refused rather than
// written into a file that would then fail to load.
bool writableSectionName(const std::string& name) { return name.find_first_of("\r\n") == std::string::npos; }

// An "=" or ":" would end the name early, a leading "[", "#" or ";" would start a header or
// comment, and white space at either end would be trimmed away on load.
bool writableKeyName(const std::string& name) {
  if (name.empty() || name.find_first_of("=:\r\n") != std::string::npos) return false;
  if (name[0] == '[' || name[0] == '#' || name[0] == ';') return false;
  return trim(name).size() == name.size();
}

// Moves the comment that starts at the first "#" or ";" of rest into comments.
void takeInlineComment(std::string_view rest, std::vector<std::string>& comments) {
  // The comment keeps its marker, and ParseIni's caller attaches it to the section or key on the
  // same line.
  size_t i = rest.find_first_of("#;");
  if (i != std::string_view::npos) comments.emplace_back(trim(rest.substr(i)));
}

// Rewrites a stored comment as its marker, one space and the trimmed rest: "#x" and "#   x" both
// become "# x".
std::string commentLine(const std::string& c) {
  if (c.empty()) return "#";
  return std::string(1, c[0]) + " " + std::string(trim(std::string_view(c).substr(1)));
}

// A newline or a backquote gets triple quotes; a comment marker, white space at either end or a
// leading triple quote gets backquotes; anything else is written bare, e.g. "a;b" becomes `a;b`.
std::string encodeValue(const std::string& v) {
  if (v.find_first_of("\n`") != std::string::npos) return std::string(kTripleQuote) + v + std::string(kTripleQuote);
  // Backquotes also keep white space at the ends and a leading """ from being
  // changed on the next load.
  if (v.find_first_of("#;") != std::string::npos || trim(v).size() != v.size() ||
      std::string_view(v).substr(0, 3) == kTripleQuote) {
    return "`" + v + "`";
  }
  return v;
}

// Letters count from 10 in either case; 99 is above every base, so any other character fails the
// caller's d >= base test.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  char l = static_cast<char>(c | 0x20);
  if (l >= 'a' && l <= 'z') return l - 'a' + 10;
  return 99;
}

// "_" may only separate digits, or follow a base prefix.
bool underscoresOk(std::string_view s) {
  // saw holds the last kind seen: '^' at the start, '0' after a digit or base prefix, '_' after an
  // underscore, '!' after anything else. So "1__2", "_1" and "1_" fail while "0x_1" and "1_000"
  // pass.
  char saw = '^';
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool hex = false;
  size_t i = 0;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = '0';
      // Only hex needs a to f counted as digits here; the base itself is checked by the caller.
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    char l = static_cast<char>(s[i] | 0x20);
    if ((s[i] >= '0' && s[i] <= '9') || (hex && l >= 'a' && l <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Takes no sign. A leading 0 picks the base, and overflow is checked before each multiply and add,
// e.g. "0x1F" gives 1 then 1*16+15 = 31. Underscores are skipped while converting and their places
// checked afterwards on the whole text.
bool parseIniUint(std::string_view s0, uint64_t& out) {
  if (s0.empty()) return false;
  std::string_view s = s0;
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix needs a character after it: "0x" alone falls to octal, where 'x' is no digit, and
    // fails, while "0" alone leaves nothing to convert and gives 0. "010" is 8 and "09" fails.
    char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    unsigned d = static_cast<unsigned>(digitValue(c));
    if (d >= base) return false;
    // n above kMax / base would wrap when multiplied; for base 10 that is any n above
    // 1844674407370955161.
    if (n > kMax / base) return false;
    n *= base;
    if (n > kMax - d) return false;
    n += d;
  }
  if (underscores && !underscoresOk(s0)) return false;
  out = n;
  return true;
}

// Matches whole strings only: "true", "True" and "TRUE" pass, but "tRUE" and " true" fail.
bool parseIniBool(const std::string& s, bool& out) {
  static const char* const kTrue[] = {"1", "t", "T", "true", "TRUE", "True", "y", "yes", "YES", "Yes", "on", "ON", "On"};
  static const char* const kFalse[] = {"0", "f", "F", "false", "FALSE", "False", "n", "no", "NO", "No", "off", "OFF", "Off"};
  for (const char* t : kTrue) {
    if (s == t) return out = true, true;
  }
  for (const char* f : kFalse) {
    if (s == f) return out = false, true;
  }
  return false;
}

}  // namespace

// ---- IniSection / IniFile -------------------------------------------------

IniKey* IniSection::find(const std::string& key) {
  for (auto& k : keys) {
    if (k.name == key) return &k;
  }
  return nullptr;
}

// Shares the non-const search, which only reads.
const IniKey* IniSection::find(const std::string& key) const { return const_cast<IniSection*>(this)->find(key); }

// The default section starts as sections[0], which Serialize writes without a header.
IniFile::IniFile() { sections.push_back(IniSection{kIniDefaultSection, {}, {}}); }

IniSection* IniFile::find(const std::string& section) {
  std::string name = normalSection(section);
  for (auto& s : sections) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

const IniSection* IniFile::find(const std::string& section) const { return const_cast<IniFile*>(this)->find(section); }

// The reference points into sections and is left dangling when a later added section makes the
// vector grow.
IniSection& IniFile::section(const std::string& section) {
  if (IniSection* s = find(section)) return *s;
  sections.push_back(IniSection{normalSection(section), {}, {}});
  return sections.back();
}

// Names are padded to the longest in their section so the "=" line up, e.g. keys "a" and "host"
// give "a    = 1" and "host = x". A keyless default section writes only its comments, with no
// blank line after.
std::string IniFile::Serialize() const {
  std::string out;
  for (size_t i = 0; i < sections.size(); ++i) {
    const IniSection& sec = sections[i];
    for (const auto& c : sec.comments) out.append(commentLine(c)).push_back('\n');
    if (i == 0) {
      if (sec.keys.empty()) continue;
    } else {
      out.append("[").append(sec.name).append("]\n");
    }
    size_t width = 0;
    for (const auto& k : sec.keys) width = std::max(width, k.name.size());
    for (const auto& k : sec.keys) {
      for (const auto& c : k.comments) out.append(commentLine(c)).push_back('\n');
      out.append(k.name).append(width - k.name.size(), ' ').append(" = ").append(encodeValue(k.value)).push_back('\n');
    }
    out.push_back('\n');
  }
  for (const auto& c : trailingComments) out.append(commentLine(c)).push_back('\n');
  return out;
}

// ---- parsing -----------------------------------------------------------------

std::unique_ptr<IniFile> ParseIni(const std::string& text, Error& err) {
  std::string_view all = text;
  // Skipped only at the very start of the text.
  if (all.substr(0, kBom.size()) == kBom) all.remove_prefix(kBom.size());

  std::vector<std::string_view> lines;
  // One "\r" before each "\n" is dropped, so CRLF text reads like LF text; a final newline adds no
  // empty line, since the loop stops once nothing remains.
  while (!all.empty()) {
    size_t nl = all.find('\n');
    std::string_view line = all.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    all.remove_prefix(nl + 1);
  }

  auto file = std::make_unique<IniFile>();
  size_t current = 0;  // index of the section keys go to
  std::vector<std::string> pending;  // comments waiting for the next section or key

  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = trimLeft(lines[i]);
    if (line.empty()) continue;

    // Held in pending until the next section header or key takes it; comments with nothing after
    // them become trailingComments.
    if (line[0] == '#' || line[0] == ';') {
      pending.emplace_back(trim(line));
      continue;
    }

    if (line[0] == '[') {
      // The last "]" closes the name, so "[a]b]" names "a]b" and "[]" means the default section;
      // after it only an inline comment is kept, other text is dropped. A repeated header reuses
      // its section and replaces its comments.
      size_t close = line.rfind(']');
      if (close == std::string_view::npos) {
        err = Error("unclosed section: " + std::string(line));
        return nullptr;
      }
      std::string name(line.substr(1, close - 1));
      takeInlineComment(line.substr(close + 1), pending);
      IniSection& sec = file->section(name);
      sec.comments = std::move(pending);
      // A moved-from vector has unspecified contents, so it is cleared before gathering comments
      // again.
      pending.clear();
      // Kept as an index, because a later file->section call may grow sections and move the
      // section this reference names.
      current = static_cast<size_t>(&sec - file->sections.data());
      continue;
    }

    // The first of "=" or ":" splits, so "a:b=c" is key "a" with value "b=c".
    size_t delim = line.find_first_of("=:");
    if (delim == std::string_view::npos) {
      err = Error("key-value delimiter not found: " + std::string(line));
      return nullptr;
    }
    if (delim == 0) {
      err = Error("empty key name: " + std::string(line));
      return nullptr;
    }
    std::string name(trim(line.substr(0, delim)));

    std::string value;
    std::string_view rest = trimLeft(line.substr(delim + 1));
    std::string_view quote;
    if (rest.substr(0, 3) == kTripleQuote) {
      quote = kTripleQuote;
    } else if (!rest.empty() && rest[0] == '`') {
      quote = "`";
    }
    if (!quote.empty()) {
      // Quoted: taken as written up to the last closing quote, across lines if need be.
      std::string_view body = rest.substr(quote.size());
      // The last quote on the line closes the value, so inner quotes need no escape: `a`b` reads
      // as a`b.
      size_t end = body.rfind(quote);
      if (end != std::string_view::npos) {
        value.assign(body.substr(0, end));
        takeInlineComment(body.substr(end + quote.size()), pending);
      } else {
        // Following lines are taken untrimmed and joined with "\n", and i moves past them: """a
        // then b""" gives "a\nb".
        value.assign(body);
        size_t first = i;
        for (;;) {
          if (++i >= lines.size()) {
            err = Error("missing closing quote of value: " + std::string(trim(lines[first])));
            return nullptr;
          }
          std::string_view next = lines[i];
          value.push_back('\n');
          end = next.rfind(quote);
          if (end != std::string_view::npos) {
            value.append(next.substr(0, end));
            takeInlineComment(next.substr(end + quote.size()), pending);
            break;
          }
          value.append(next);
        }
      }
    } else {
      // An unquoted value ends at the first "#" or ";": "k = a ; b" gives value "a" and inline
      // comment "; b".
      rest = trim(rest);
      size_t hash = rest.find_first_of("#;");
      if (hash != std::string_view::npos) {
        takeInlineComment(rest, pending);
        rest = trim(rest.substr(0, hash));
      }
      value.assign(rest);
    }

    // Before any header, current is 0, the default section.
    IniSection& sec = file->sections[current];
    IniKey* key = sec.find(name);
    if (key == nullptr) {
      sec.keys.push_back(IniKey{name, {}, {}});
      key = &sec.keys.back();
    }
    // A key given twice keeps its place and takes the later value and comment.
    key->value = std::move(value);
    key->comments = std::move(pending);
    pending.clear();
  }
  file->trailingComments = std::move(pending);
  // Cleared so a caller reusing err sees no earlier failure.
  err = Error();
  return file;
}

// Uses the const finds, so unlike IniConf lookups it adds nothing; an empty section name means the
// default section.
const std::string* IniLookup(const IniFile& f, const std::string& section, const std::string& key) {
  const IniSection* sec = f.find(section);
  if (sec == nullptr) return nullptr;
  const IniKey* k = sec->find(key);
  return k == nullptr ? nullptr : &k->value;
}

// The sign is taken here and parseIniUint sees only the rest, so "-+1" fails and "-0x10" gives
// -16.
bool ParseIniInt(const std::string& text, int64_t& out) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t u = 0;
  if (!parseIniUint(s, u)) return false;
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (neg) {
    if (u > kLimit) return false;
    // 2^63 cannot be negated as an int64_t, so "-9223372036854775808" maps straight to the
    // minimum; "+9223372036854775808" fails above.
    out = u == kLimit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(u);
  } else {
    if (u >= kLimit) return false;
    out = static_cast<int64_t>(u);
  }
  return true;
}

// ---- IniConf -----------------------------------------------------------------

IniConf::IniConf() = default;
IniConf::~IniConf() = default;

bool IniConf::loaded() const {
  std::lock_guard lk(mu_);
  return conf_ != nullptr;
}

// The logger is settled under mu_, but the file is read and parsed unlocked, so two concurrent
// Loads may both parse; the later one drops its result at the end.
void IniConf::Load(const std::string& fileName, std::shared_ptr<ILog> logger) {
  std::shared_ptr<ILog> lg;
  {
    std::lock_guard lk(mu_);
    if (conf_) return;
    if (logger) logger_ = std::move(logger);
    lg = logger_;
  }
  // Built outside mu_; if another thread stored a logger meanwhile, that one is kept and this one
  // dropped.
  if (!lg) {
    lg = std::make_shared<ILog>();
    lg->Init(ILOG_DEBUG, "iniconf");
    lg->Start();
    std::lock_guard lk(mu_);
    if (!logger_) logger_ = lg;
    lg = logger_;
  }

  auto [exists, statErr] = PathExists(fileName);
  // Only a file that is really absent is created; any other stat failure is
  // left to the read below to report. An existing file is never truncated.
  if (!exists && !statErr) {
    lg->Info("create configure...%v", fileName);
    // Without O_TRUNC or O_EXCL, a file created between the stat and this open is opened and left
    // unchanged.
    int fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Only logged; the read below then reports the missing file as well.
      lg->Emerg("Fail to create file: %v", SysError("open", fileName, errno));
    } else {
      ::close(fd);
    }
  }

  std::string text;
  Error err;
  // Regular files only, opened without blocking and at most 1 MiB: a FIFO or a
  // device in a configuration file's place must neither hold the reader nor
  // flood its memory.
  if ((err = ReadWholeFile(fileName, text))) {
    lg->Emerg("Fail to read file: %v", err.text);
    return;
  }
  std::unique_ptr<IniFile> parsed = ParseIni(text, err);
  if (!parsed) {
    lg->Emerg("Fail to read file: %v", err.text);
    return;
  }
  std::lock_guard lk(mu_);
  if (!conf_) conf_ = std::move(parsed);
}

// The logger is copied under mu_ and used after the lock is released, so logging never runs with
// mu_ held.
void IniConf::reportNull() {
  std::shared_ptr<ILog> lg;
  {
    std::lock_guard lk(mu_);
    lg = logger_;
  }
  if (lg) lg->Emerg("ini file object is null");
}

IniKey* IniConf::lookup(const std::string& section, const std::string& key) {
  // Refused before section() can add a section with that name.
  if (!writableSectionName(section)) return nullptr;
  IniSection& sec = conf_->section(section);
  // A key already in the file is returned whatever its name.
  if (IniKey* k = sec.find(key)) return k;
  if (!writableKeyName(key)) return nullptr;
  sec.keys.push_back(IniKey{key, {}, {}});
  return &sec.keys.back();
}

std::string IniConf::GetString(const std::string& section, const std::string& key) {
  std::unique_lock lk(mu_);
  if (!conf_) {
    lk.unlock();
    reportNull();
    return "";
  }
  IniKey* k = lookup(section, key);
  // An empty string stands both for an empty value and for a name lookup refused.
  return k ? k->value : "";
}

// The fall-back text parses next time: GetInt on a missing key adds it empty, fails to parse "",
// stores "0" and returns 0; "12abc" is likewise replaced by "0".
template <class T, class Parse>
T IniConf::typedRead(const std::string& section, const std::string& key, Parse parse, const char* fallbackText) {
  std::unique_lock lk(mu_);
  if (!conf_) {
    lk.unlock();
    reportNull();
    return T{};
  }
  IniKey* k = lookup(section, key);
  if (k == nullptr) return T{};
  T v{};
  if (parse(k->value, v)) return v;
  // A value that does not parse is replaced by the fall-back's text.
  k->value = fallbackText;
  return T{};
}

int64_t IniConf::GetInt(const std::string& section, const std::string& key) {
  return typedRead<int64_t>(section, key, ParseIniInt, "0");
}

uint64_t IniConf::GetUint(const std::string& section, const std::string& key) {
  // parseIniUint takes no sign, so "+5" is refused and rewritten as "0".
  return typedRead<uint64_t>(section, key, parseIniUint, "0");
}

bool IniConf::GetBool(const std::string& section, const std::string& key) {
  return typedRead<bool>(section, key, parseIniBool, "false");
}

std::pair<std::string, Error> IniConf::NewItem(const std::string& section, const std::string& key,
                                               const std::string& value) {
  std::unique_lock lk(mu_);
  if (!conf_) {
    lk.unlock();
    reportNull();
    return {"", Error("ini file object is null")};
  }
  // Checked apart from writableKeyName, which also refuses an empty name, to give the more
  // specific message.
  if (key.empty()) return {"", Error("error creating new key: empty key name")};
  if (!writableKeyName(key) || !writableSectionName(section)) {
    return {"", Error("error creating new key: invalid name: " + section + "/" + key)};
  }
  // Both names passed the checks above, so lookup finds or adds the key here.
  IniKey* k = lookup(section, key);
  k->value = value;
  return {key, Error()};
}

// Creates a missing key too; false only when unloaded or when lookup refuses a name.
bool IniConf::SetKeyValue(const std::string& section, const std::string& key, const std::string& value) {
  std::unique_lock lk(mu_);
  if (!conf_) {
    lk.unlock();
    reportNull();
    return false;
  }
  IniKey* k = lookup(section, key);
  if (k == nullptr) return false;
  k->value = value;
  return true;
}

bool IniConf::HasKey(const std::string& section, const std::string& key) {
  std::unique_lock lk(mu_);
  if (!conf_) {
    lk.unlock();
    reportNull();
    return false;
  }
  if (!writableSectionName(section)) return false;
  // The key is not added, but section() still adds a missing section.
  return conf_->section(section).find(key) != nullptr;
}

Error IniConf::SaveTo(const std::string& fileName) {
  std::string text;
  {
    std::unique_lock lk(mu_);
    if (!conf_) {
      lk.unlock();
      reportNull();
      return Error("ini file object is null");
    }
    text = conf_->Serialize();
  }
  // The file is written without the lock held; each save is whole on its own.
  // The file holds broker passwords: a new one is for the owner alone, an
  // existing one keeps its mode and owner; a link is kept and its target
  // replaced. Where a rename cannot work (a file bind-mounted on its own, a
  // directory that is not writable) it is rewritten in place instead.
  ReplaceOptions opt;
  opt.mode = 0600;
  opt.keepMode = true;
  opt.followLinks = true;
  opt.inPlaceFallback = true;
  ReplaceResult r = ReplaceFile(fileName, text, opt);
  // Only a successful in-place rewrite is logged, as a warning with r.fallbackReason.
  if (r.inPlace && !r.err) {
    std::shared_ptr<ILog> lg;
    {
      std::lock_guard lk(mu_);
      lg = logger_;
    }
    if (lg) lg->Warning("rewrote %v in place: %v", fileName, r.fallbackReason.text);
  }
  return r.err;
}

}  // namespace vemtar

namespace vemtar {

// out is cleared only after a successful parse, so on failure it keeps what it held; a section
// with no keys leaves no entry, and the default section appears under "DEFAULT".
Error ReadIniFile(const std::string& path, IniValues& out) {
  std::string text;
  Error err;
  if ((err = ReadWholeFile(path, text))) return err;
  auto file = ParseIni(text, err);
  if (!file) return err;
  out.clear();
  for (const auto& sec : file->sections)
    for (const auto& key : sec.keys) out[sec.name][key.name] = key.value;
  return Error();
}

}  // namespace vemtar
