/*
 * Makes a fresh directory from a template under TMPDIR, or /tmp when TMPDIR is unset or empty, and
 * removes it with its content on destruction; write and read work on paths relative to it, and
 * readFile reads a whole file as bytes.
 */
#include "support/tempdir.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vemtar::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vemtar-test-XXXXXX";
  // mkdtemp fills in the XXXXXX of tmpl's own buffer, so tmpl holds the created path afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& rel, const std::string& content) const {
  std::string full = file(rel);
  std::filesystem::create_directories(std::filesystem::path(full).parent_path());
  // The temporary stream is closed at the end of the statement, so the file is complete when its
  // path is returned.
  std::ofstream(full, std::ios::binary | std::ios::trunc) << content;
  return full;
}

std::string TempDir::read(const std::string& rel) const { return readFile(file(rel)); }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace vemtar::test
