/*
 * Builds a throwaway program directory with a symlink to the built binary, plus conf/default.conf
 * and conf/system.conf generated from the repository's sample configuration. sampleConfig rewrites
 * the sample line by line. It replaces keys named by "section.key" overrides in place, adds
 * overrides whose section exists but whose key does not at the end of that section, and appends
 * new sections for the rest. writeConfig points the pid file, log file and system configuration at
 * paths in the directory, then writes a matching system.conf.
 */
#include "support/progdir.h"

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace vemtar::test {

ProgramDir::ProgramDir() {
  // create_directories throws on failure, so a constructed ProgramDir always has conf/.
  std::filesystem::create_directories(dir_.file("conf"));
  if (::symlink(VEMTAR_BINARY, binary().c_str()) != 0) throw std::runtime_error("symlink vemtar");
}

std::string sampleConfig(const std::map<std::string, std::string>& overrides) {
  // Resolved lexically: tests/data is not tracked by git and may be missing, so
  // ".." through it would not resolve.
  std::filesystem::path source = std::filesystem::path(VEMTAR_TEST_DATA).parent_path().parent_path();
  std::string sample = readFile((source / "conf" / "default.conf").string());
  // An empty sample is refused just as a missing one is.
  if (sample.empty()) throw std::runtime_error("sample configuration missing: " + (source / "conf").string());
  std::istringstream in(sample);
  std::map<std::string, std::string> left = overrides;
  std::string out, line, section;
  // Example: with the override "mqtt.port" and a [mqtt] section that has no port line, "port =
  // 1884" is added when the next "[" is reached, so it lands at the end of that section.
  auto flush = [&](const std::string& sec) {
    for (auto it = left.begin(); it != left.end();) {
      auto dot = it->first.find('.');
      if (it->first.substr(0, dot) == sec) {
        out += it->first.substr(dot + 1) + " = " + it->second + "\n";
        it = left.erase(it);
      } else {
        ++it;
      }
    }
  };
  while (std::getline(in, line)) {
    // Leading blanks and tabs are dropped; a line of only blanks becomes empty and is copied
    // through unchanged.
    std::string t = line.substr(line.find_first_not_of(" \t") == std::string::npos ? line.size() : line.find_first_not_of(" \t"));
    if (!t.empty() && t[0] == '[') {
      flush(section);
      // The section name lies between "[" and the first "]", so " [mqtt] " gives "mqtt".
      section = t.substr(1, t.find(']') - 1);
    } else if (!t.empty() && t[0] != '#' && t[0] != ';') {
      auto eq = t.find('=');
      // The key is the text before "=" without trailing blanks, so "host  = x" gives "host"; a
      // line with no "=" takes the whole trimmed line as its key.
      std::string key = t.substr(0, t.find_last_not_of(" \t", eq - 1) + 1);
      auto it = left.find(section + "." + key);
      if (it != left.end()) {
        out += key + " = " + it->second + "\n";
        left.erase(it);
        // The sample line is replaced whole, and continue skips copying it. A commented-out key
        // such as "#port = 1883" never matches, so its override is added at the section's end
        // instead.
        continue;
      }
    }
    out += line + "\n";
  }
  flush(section);
  for (auto& [k, v] : left) {  // sections the sample lacks
    auto dot = k.find('.');
    // A "foo.bar" override with no [foo] in the sample ends the text with "[foo]" followed by "bar
    // = value".
    out += "[" + k.substr(0, dot) + "]\n" + k.substr(dot + 1) + " = " + v + "\n";
  }
  return out;
}

void ProgramDir::writeConfig(const std::map<std::string, std::string>& overrides,
                             const std::map<std::string, std::string>& system) {
  // These defaults go in first, so a test's override of any of the three keys wins.
  std::map<std::string, std::string> all = {{"confs.system", file("conf/system.conf")},
                                            {"vemtar.pidfile", file("vemtar.pid")},
                                            {"vemtar.logfile", file("vemtar.log")}};
  for (auto& [k, v] : overrides) all[k] = v;
  write("conf/default.conf", sampleConfig(all));
  // Consistent with the configuration unless the test says otherwise, so the
  // watch on the system configuration finds no change.
  auto value = [&](const std::string& key, const std::string& fallback) {
    auto it = all.find(key);
    return it == all.end() ? fallback : it->second;
  };
  // With the override mqtt.port = 1884, cloudport is 1884; without it, it is 1883.
  std::map<std::string, std::string> sys = {{"systemid", value("vemtar.identifier", "02:00:00:00:00:01")},
                                            {"systemmodel", "VGW-1000"},
                                            {"cloudhost", value("mqtt.host", "127.0.0.2")},
                                            {"cloudport", value("mqtt.port", "1883")}};
  // Entries in system replace these values, so a test can make the two files disagree on purpose.
  for (auto& [k, v] : system) sys[k] = v;
  std::string text = "[system]\n";
  // std::map iterates in key order, so the lines come out as cloudhost, cloudport, systemid,
  // systemmodel.
  for (auto& [k, v] : sys) text += k + " = " + v + "\n";
  write("conf/system.conf", text);
}

std::vector<std::string> ProgramDir::argv(const std::vector<std::string>& extra) const {
  // argv[0] is the link in the directory, which Process runs as the path and passes as the
  // program's own name.
  std::vector<std::string> a = {binary()};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

}  // namespace vemtar::test
