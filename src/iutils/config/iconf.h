#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "iutils/common/common.h"
#include "iutils/log/ilog.h"

namespace vemtar {

struct IniFile;  // the parsed file (sections, keys, comments), iconf.cpp

// An INI file with typed reads. Every operation takes the object's own lock, so
// one IniConf may be used from several threads; sequences of calls are not atomic.
// Reads may add entries (a missing section or key, a fall-back value), and
// SaveTo writes whatever the object holds.
class IniConf {
 public:
  IniConf();
  ~IniConf();

  void Load(const std::string& fileName, std::shared_ptr<ILog> logger = nullptr);

  std::string GetString(const std::string& section, const std::string& key);
  int64_t GetInt(const std::string& section, const std::string& key);
  uint64_t GetUint(const std::string& section, const std::string& key);
  bool GetBool(const std::string& section, const std::string& key);

  // Creates or overwrites the key; returns the key name and an error.
  std::pair<std::string, Error> NewItem(const std::string& section, const std::string& key, const std::string& value);
  bool SetKeyValue(const std::string& section, const std::string& key, const std::string& value);
  bool HasKey(const std::string& section, const std::string& key);

  // Replaces the file atomically (temporary file, fsync, rename); a new file gets mode 0600.
  Error SaveTo(const std::string& fileName);

  bool loaded() const;

 private:
  mutable std::mutex mu_;  // guards conf_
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
