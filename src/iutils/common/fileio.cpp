#include "iutils/common/fileio.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace vemtar {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string SysError(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + std::strerror(err);
}

bool WriteFully(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Error ReadWholeFile(const std::string& path, std::string& out, const ReadOptions& opt) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (!opt.followLinks) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return SysError("open", path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return SysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error("read " + path + ": not a regular file");
  if (static_cast<uint64_t>(st.st_size) > opt.maxBytes) {
    return Error("read " + path + ": larger than " + std::to_string(opt.maxBytes) + " bytes");
  }
  out.clear();
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read", path, errno);
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<size_t>(n) > opt.maxBytes) {
      return Error("read " + path + ": larger than " + std::to_string(opt.maxBytes) + " bytes");
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return Error();
}

std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error EnsureDir(const std::string& dir, mode_t mode) {
  if (::mkdir(dir.c_str(), mode) == 0 || errno == EEXIST) {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return Error("mkdir " + dir + ": not a directory");
  }
  return SysError("mkdir", dir, errno);
}

namespace {

// The file a path finally names, following symbolic links of its last element.
std::string resolveLinks(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char buf[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return path;
    std::string target(buf, static_cast<size_t>(n));
    path = target[0] == '/' ? target : DirName(path) + "/" + target;
  }
  return path;
}

// Where ReplaceFile writes for path and under which names: the directory, and
// the temporary name's beginning, which mkostemp's six letters or digits end.
struct TempNames {
  std::string dir;
  std::string prefix;
  static constexpr std::string_view kRandom = "XXXXXX";
};

TempNames tempNames(const std::string& path, bool followLinks) {
  std::string target = followLinks ? resolveLinks(path) : path;
  size_t slash = target.rfind('/');
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  return {DirName(target), "." + base + ".tmp-"};
}

bool isTempName(std::string_view name, const TempNames& t) {
  if (name.size() != t.prefix.size() + TempNames::kRandom.size() || !name.starts_with(t.prefix)) return false;
  for (char c : name.substr(t.prefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

// How many temporary files a replace makes at most when clean-ups take them.
constexpr int kTempAttempts = 8;

// Creates the temporary file for a replace, exclusively, and locks it (flock)
// for as long as the returned descriptor or a duplicate of it stays open: a
// clean-up removes only temporaries it can lock. A lock, unlike a pid, goes
// with its owner, whatever process comes to bear the pid later. A clean-up
// may lock a new file before this does; it then removes it, so that one is
// given up for another.
UniqueFd createLockedTemp(const TempNames& names, std::string& tmp) {
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    tmp = names.dir + "/" + names.prefix + std::string(TempNames::kRandom);
    UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
    if (!fd) return fd;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      struct stat st;
      if (::fstat(fd.get(), &st) == 0 && st.st_nlink > 0) return fd;
    } else if (errno != EWOULDBLOCK) {
      return fd;  // a file system without locks: no clean-up can lock it either
    }
  }
  errno = EBUSY;
  return UniqueFd();
}

// Removes the temporary file name in dir when it is a regular file that no
// replace holds locked: its writer has ended. It is locked while it goes, so a
// replace that has just created it finds it gone once it gets the lock.
bool removeAbandoned(int dir, const char* name) {
  struct stat seen, opened;
  if (::fstatat(dir, name, &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode)) return false;
  UniqueFd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd || ::fstat(fd.get(), &opened) != 0 || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino)
    return false;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  // Between the look and the lock its writer may have renamed it into place
  // and another one made a new file of that name.
  if (::fstatat(dir, name, &seen, AT_SYMLINK_NOFOLLOW) != 0 || seen.st_dev != opened.st_dev ||
      seen.st_ino != opened.st_ino)
    return false;
  return ::unlinkat(dir, name, 0) == 0;
}

void syncDir(const std::string& dir) {
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd) ::fsync(dfd.get());
}

// Truncates and rewrites target itself; never through a link, never a non-regular file.
Error rewriteInPlace(const std::string& target, std::string_view data, mode_t mode, bool durable) {
  UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode));
  if (!fd) return SysError("open", target, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return SysError("stat", target, errno);
  if (!S_ISREG(st.st_mode)) return Error("write " + target + ": not a regular file");
  if (::ftruncate(fd.get(), 0) != 0) return SysError("truncate", target, errno);
  if (!WriteFully(fd.get(), data)) return SysError("write", target, errno);
  if (durable && ::fsync(fd.get()) != 0) return SysError("sync", target, errno);
  return Error();
}

}  // namespace

ReplaceResult ReplaceFile(const std::string& path, std::string_view data, const ReplaceOptions& opt) {
  ReplaceResult res;
  std::string target = opt.followLinks ? resolveLinks(path) : path;
  TempNames names = tempNames(target, false);
  const std::string& dir = names.dir;

  struct stat old;
  bool exists = ::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  mode_t mode = exists && opt.keepMode ? (old.st_mode & 07777) : opt.mode;

  auto fallback = [&](Error why) {
    if (!opt.inPlaceFallback) {
      res.err = std::move(why);
      return res;
    }
    res.fallbackReason = std::move(why);
    res.inPlace = true;
    res.err = rewriteInPlace(target, data, mode, opt.durable);
    return res;
  };

  std::string tmp;
  UniqueFd fd = createLockedTemp(names, tmp);
  if (!fd) return fallback(SysError("create temporary file for", target, errno));

  auto fail = [&](const std::string& op) {
    Error e(SysError(op, target, errno));
    fd.reset();
    ::unlink(tmp.c_str());
    return e;
  };
  // Holds the lock past the close below, until the temporary name is gone.
  UniqueFd lock(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!lock) return res.err = fail("lock"), res;
  if (::fchmod(fd.get(), mode) != 0) return res.err = fail("chmod"), res;
  if (exists && opt.keepMode && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
    int ignored = ::fchown(fd.get(), old.st_uid, old.st_gid);
    (void)ignored;
  }
  if (!WriteFully(fd.get(), data)) return res.err = fail("write"), res;
  if (opt.durable && ::fsync(fd.get()) != 0) return res.err = fail("sync"), res;
  if (::close(fd.release()) != 0) return res.err = fail("close"), res;
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    Error why = fail("rename");
    return fallback(std::move(why));
  }
  // Make the rename itself durable; the new content is in place either way.
  if (opt.durable) syncDir(dir);
  return res;
}

size_t RemoveStaleTemporaries(const std::string& path, bool followLinks) {
  TempNames names = tempNames(path, followLinks);
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(names.dir.c_str()), ::closedir);
  if (!d) return 0;
  size_t removed = 0;
  while (dirent* e = ::readdir(d.get())) {
    if (isTempName(e->d_name, names) && removeAbandoned(::dirfd(d.get()), e->d_name)) ++removed;
  }
  return removed;
}

}  // namespace vemtar
