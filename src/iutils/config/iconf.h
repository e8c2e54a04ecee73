#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "iutils/common/common.h"
#include "iutils/log/ilog.h"

namespace vemtar {

// Name of the section that holds the keys before the first section header; an
// empty section name means it too.
inline constexpr const char* kIniDefaultSection = "DEFAULT";

// One key with the comment lines that stand before it (each begins with "#" or ";").
struct IniKey {
  std::string name;
  std::string value;
  std::vector<std::string> comments;
};

struct IniSection {
  std::string name;
  std::vector<std::string> comments;
  std::vector<IniKey> keys;  // in the order read or added

  IniKey* find(const std::string& key);
  const IniKey* find(const std::string& key) const;
};

// A parsed INI file: sections in the order read or added, the default section
// always first. Holds no lock; IniConf guards its own copy.
struct IniFile {
  IniFile();

  std::vector<IniSection> sections;
  std::vector<std::string> trailingComments;  // comments after the last key

  IniSection* find(const std::string& section);
  const IniSection* find(const std::string& section) const;
  // The section, added empty when missing.
  IniSection& section(const std::string& section);

  // The file text in the layout SaveTo writes.
  std::string Serialize() const;
};

// An INI file with typed reads. Every operation takes the object's own lock, so
// one IniConf may be used from several threads; sequences of calls are not atomic.
// Reads may add entries (a missing section or key, a fall-back value), and
// SaveTo writes whatever the object holds.
class IniConf {
 public:
  IniConf();
  ~IniConf();

  // Reads the file once; later calls do nothing. Without a logger the object
  // makes its own ("iniconf", level 4). A file that does not exist is created
  // empty with mode 0600; an existing one is never truncated. Failures are
  // logged at Emerg; when that returns, the object stays unloaded and every
  // other operation gives its fall-back.
  void Load(const std::string& fileName, std::shared_ptr<ILog> logger = nullptr);

  std::string GetString(const std::string& section, const std::string& key);
  int64_t GetInt(const std::string& section, const std::string& key);
  uint64_t GetUint(const std::string& section, const std::string& key);
  bool GetBool(const std::string& section, const std::string& key);

  // Creates or overwrites the key; returns the key name and an error.
  std::pair<std::string, Error> NewItem(const std::string& section, const std::string& key, const std::string& value);
  bool SetKeyValue(const std::string& section, const std::string& key, const std::string& value);
  bool HasKey(const std::string& section, const std::string& key);

  // Replaces the file atomically (temporary file, fsync, rename), so a failure
  // leaves the old file whole. An existing file keeps its mode, a new one gets
  // 0600; a symbolic link is kept and the file behind it replaced.
  Error SaveTo(const std::string& fileName);

  bool loaded() const;

 private:
  // Logs Emerg "ini file object is null" when a logger is there (called without mu_).
  void reportNull();
  // The key, added empty with its section when missing; nullptr for a name the
  // file could not carry. Called with mu_ held and conf_ set.
  IniKey* lookup(const std::string& section, const std::string& key);
  // GetInt, GetUint and GetBool: parse the value, or store fallbackText and give T{}.
  template <class T, class Parse>
  T typedRead(const std::string& section, const std::string& key, Parse parse, const char* fallbackText);

  mutable std::mutex mu_;  // guards conf_ and logger_
  std::unique_ptr<IniFile> conf_;
  std::shared_ptr<ILog> logger_;
};

// Parses INI text by the service's dialect; on failure returns nullptr and sets err.
// Used directly where a file is read without side effects (the logger's level at start).
std::unique_ptr<IniFile> ParseIni(const std::string& text, Error& err);
// Value of section/key in a parsed file, or nullptr when absent (adds nothing).
const std::string* IniLookup(const IniFile& f, const std::string& section, const std::string& key);
// Section -> key -> value of a whole INI file.
using IniValues = std::map<std::string, std::map<std::string, std::string>>;
// Reads and parses an INI file without creating, changing or logging anything.
Error ReadIniFile(const std::string& path, IniValues& out);
// Strict integer parse of the dialect (sign, 0x/0o/0b/leading 0, "_" between digits).
bool ParseIniInt(const std::string& text, int64_t& out);

}  // namespace vemtar
