#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/tempdir.h"

namespace vemtar::test {

// A temporary program directory for end-to-end runs of the real binary: the binary
// is linked in as <dir>/vemtar, so the program directory is <dir>, and conf/ is there.
class ProgramDir {
 public:
  ProgramDir();

  const std::string& path() const { return dir_.path(); }
  std::string file(const std::string& rel) const { return dir_.file(rel); }
  std::string read(const std::string& rel) const { return dir_.read(rel); }
  std::string write(const std::string& rel, const std::string& content) const { return dir_.write(rel, content); }
  std::string binary() const { return dir_.file("vemtar"); }

  // Writes conf/default.conf from the sample configuration with the given
  // overrides ("section.key" -> value), and conf/system.conf from `system`
  // ("key" -> value) with confs.system pointing at it (absolute path).
  void writeConfig(const std::map<std::string, std::string>& overrides = {},
                   const std::map<std::string, std::string>& system = {});

  // argv for the binary with extra arguments.
  std::vector<std::string> argv(const std::vector<std::string>& extra = {}) const;

 private:
  TempDir dir_;
};

// The sample default configuration with "section.key" overrides applied.
std::string sampleConfig(const std::map<std::string, std::string>& overrides);

}  // namespace vemtar::test
