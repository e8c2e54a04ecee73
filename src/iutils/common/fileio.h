#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "iutils/common/common.h"

namespace vemtar {

// Owns one file descriptor and closes it when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// "op path: strerror(err)"
std::string SysError(const std::string& op, const std::string& path, int err);

// Writes all of data, retrying short writes and EINTR; false with errno set.
bool WriteFully(int fd, std::string_view data);

struct ReadOptions {
  size_t maxBytes = 1 << 20;  // a larger file is refused
  bool followLinks = true;    // false: a symbolic link in the last element is refused
};

// Reads a whole regular file. Opened without blocking (a FIFO in its place is
// refused, not waited on) and checked on the open descriptor, so what is read is
// what was checked. Refuses anything else and files larger than maxBytes.
Error ReadWholeFile(const std::string& path, std::string& out, const ReadOptions& opt = {});

struct ReplaceOptions {
  mode_t mode = 0644;        // of a new file
  bool keepMode = false;     // an existing file keeps its mode and, where permitted, its owner
  bool followLinks = false;  // replace the file a symbolic link names instead of the link
  bool inPlaceFallback = false;  // rewrite in place when the temporary file or the rename fails
  bool durable = true;  // fsync the file and its directory; false for state that is rewritten soon anyway
};

struct ReplaceResult {
  Error err;           // the write failed; the old content may still be there
  bool inPlace = false;  // written in place, after fallbackReason stopped the atomic replace
  Error fallbackReason;
};

// Replaces path with data so that a reader sees the old file or the new one,
// never a part: a temporary file in the same directory (locked for the
// replace, see RemoveStaleTemporaries), fsync, rename, fsync of the directory.
// The temporary file is created exclusively, so no link is ever written
// through; without followLinks a link at path is itself replaced. With
// inPlaceFallback, where that cannot work (a bind-mounted single file, a
// directory that is not writable) the file is truncated and rewritten in place
// instead, never through a symbolic link.
ReplaceResult ReplaceFile(const std::string& path, std::string_view data, const ReplaceOptions& opt = {});

// Removes what replaces of path left behind when their process ended in the
// middle of one (a kill, a crash): the regular files in the directory that
// ReplaceFile writes in (with followLinks: the directory of the file a
// symbolic link at path names) whose names are exactly those ReplaceFile gives
// its temporary files for path, and that no replace holds: ReplaceFile keeps
// its temporary file locked (flock) until it is renamed or removed, so a
// replace under way in another process keeps its file. Nothing else. Returns
// the number of files removed.
size_t RemoveStaleTemporaries(const std::string& path, bool followLinks = false);

// The directory part of path: "." when there is none, "/" for a root entry.
std::string DirName(const std::string& path);

// Creates dir (one level) with mode when it is missing; an existing directory is fine.
Error EnsureDir(const std::string& dir, mode_t mode);

}  // namespace vemtar
