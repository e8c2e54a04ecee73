#pragma once

#include <string>

namespace vemtar::test {

// A fresh directory under $TMPDIR (or /tmp), removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + rel
  std::string file(const std::string& rel) const { return path_ + "/" + rel; }
  // Writes content to rel (creating parent directories); returns the full path.
  std::string write(const std::string& rel, const std::string& content) const;
  // Whole content of rel, or "" when it cannot be read.
  std::string read(const std::string& rel) const;

 private:
  std::string path_;
};

// Reads a whole file; "" when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace vemtar::test
