#include "iutils/common/fileio.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/tempdir.h"
#include "support/watchdog.h"

namespace vemtar {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode;
}

TEST(FileIoTest, ReadWholeFileTakesRegularFilesWithinTheBoundOnly) {
  test::TempDir dir;
  std::string small = dir.write("small", "abc");
  std::string big = dir.write("big", std::string(2000, 'x'));
  std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string link = dir.file("link");
  ASSERT_EQ(::symlink(small.c_str(), link.c_str()), 0);

  struct Case {
    const char* name;
    std::string path;
    ReadOptions opt;
    bool ok;
    std::string content;  // or a part of the error
  } cases[] = {
      {"regular", small, {}, true, "abc"},
      {"over the bound", big, {1000, true}, false, "larger than 1000 bytes"},
      {"at the bound", big, {2000, true}, true, std::string(2000, 'x')},
      // Opened without blocking: a FIFO with no writer must not hang the reader.
      {"fifo", fifo, {}, false, "not a regular file"},
      {"device", "/dev/zero", {}, false, "not a regular file"},
      {"directory", dir.path(), {}, false, "not a regular file"},
      {"link followed", link, {}, true, "abc"},
      {"link refused", link, {1 << 20, false}, false, "open " + link},
      {"missing", dir.file("none"), {}, false, "No such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "stale";
    Error err = ReadWholeFile(c.path, out, c.opt);
    if (c.ok) {
      EXPECT_FALSE(err) << err.text;
      EXPECT_EQ(out, c.content);
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.text.find(c.content), std::string::npos) << err.text;
    }
  }
}

TEST(FileIoTest, ReplaceFileSwapsWholeContentWithTheGivenMode) {
  test::TempDir dir;
  std::string path = dir.file("state");
  ASSERT_FALSE(ReplaceFile(path, "first").err);
  EXPECT_EQ(dir.read("state"), "first");
  EXPECT_EQ(modeOf(path) & 07777, 0644u);

  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_FALSE(ReplaceFile(path, "second").err);
  EXPECT_EQ(dir.read("state"), "second");
  EXPECT_EQ(modeOf(path) & 07777, 0644u) << "the given mode, not the old one";

  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ReplaceOptions keep;
  keep.keepMode = true;
  ASSERT_FALSE(ReplaceFile(path, "third", keep).err);
  EXPECT_EQ(modeOf(path) & 07777, 0640u);
}

// A link planted at the path is replaced itself; the file it names is untouched.
TEST(FileIoTest, ReplaceFileNeverWritesThroughALink) {
  test::TempDir dir;
  std::string victim = dir.write("victim", "keep me");
  std::string path = dir.file("state");
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  ReplaceResult r = ReplaceFile(path, "new");
  ASSERT_FALSE(r.err) << r.err.text;
  EXPECT_EQ(dir.read("victim"), "keep me");
  EXPECT_TRUE(S_ISREG(modeOf(path)));
  EXPECT_EQ(dir.read("state"), "new");

  // In place, too, a link is refused rather than followed.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
  ReplaceOptions opt;
  opt.inPlaceFallback = true;
  // root writes anywhere: act as an unprivileged user for this one call.
  bool dropped = ::geteuid() == 0;
  if (dropped) {
    ASSERT_EQ(::seteuid(65534), 0);
  }
  ReplaceResult inPlace = ReplaceFile(path, "new", opt);
  if (dropped) {
    ASSERT_EQ(::seteuid(0), 0);
  }
  ::chmod(dir.path().c_str(), 0700);
  EXPECT_TRUE(inPlace.err);
  EXPECT_EQ(dir.read("victim"), "keep me");
}

TEST(FileIoTest, ReplaceFileIntoMissingDirectoryFailsNamingThePath) {
  test::TempDir dir;
  Error err = ReplaceFile(dir.file("missing/state"), "x").err;
  EXPECT_TRUE(err);
  EXPECT_NE(err.text.find("missing/state"), std::string::npos) << err.text;
}

TEST(FileIoTest, EnsureDirMakesOneMissingLevel) {
  test::TempDir dir;
  std::string d = dir.file("config");
  EXPECT_FALSE(EnsureDir(d, 0755));
  EXPECT_TRUE(S_ISDIR(modeOf(d)));
  EXPECT_FALSE(EnsureDir(d, 0755)) << "an existing directory is fine";
  std::string file = dir.write("plain", "x");
  EXPECT_TRUE(EnsureDir(file, 0755));
}

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.insert(e->d_name);
    ::closedir(d);
  }
  return out;
}

// A replace of path that dies in the middle of its write, as a kill would end
// it: the file size limit stops the write with SIGXFSZ.
void crashDuringReplace(const std::string& path, bool followLinks = false) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit lim{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    ReplaceOptions opt;
    opt.followLinks = followLinks;
    ReplaceFile(path, std::string(1 << 16, 'x'), opt);
    ::_exit(0);
  }
  std::optional<int> status = test::waitChild(pid, test::kStepLimit);
  ASSERT_TRUE(status) << "the replace did not end within 60 s and was killed";
  ASSERT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGXFSZ) << *status;
}

// Only what ReplaceFile itself leaves for that one path goes: names of its
// exact pattern, regular files, in the directory it writes in.
TEST(FileIoTest, RemoveStaleTemporariesTakesTheLeftoversOfAReplaceOnly) {
  test::TempDir dir;
  std::string path = dir.write("state", "old");
  crashDuringReplace(path);
  crashDuringReplace(path);
  std::set<std::string> crashed = entries(dir.path());
  ASSERT_EQ(crashed.size(), 3u) << "two leftovers beside the file";

  const std::set<std::string> kept = {
      "state",
      ".state.tmp-AbC12",      // too short
      ".state.tmp-AbC1234",    // too long
      ".state.tmp-AbC12!",     // not a letter or digit
      ".state.tmp-AbC1\xc3\xa9",  // six bytes, not ASCII
      "state.tmp-AbC123",      // no leading dot
      ".State.tmp-AbC123",     // another file's
      ".state2.tmp-AbC123",
      ".other.tmp-AbC123",
      ".state.tmp-AbC123.bak",
      ".state.tmp-",
      ".state.new",
  };
  for (const std::string& name : kept)
    if (name != "state") dir.write(name, "x");
  dir.write(".state.tmp-9zZ0aA", "hand-made leftover");
  ASSERT_EQ(::mkdir(dir.file(".state.tmp-Dir123").c_str(), 0700), 0);  // not a regular file
  ASSERT_EQ(::symlink(path.c_str(), dir.file(".state.tmp-Lnk123").c_str()), 0);

  EXPECT_EQ(RemoveStaleTemporaries(path), 3u);
  std::set<std::string> want = kept;
  want.insert(".state.tmp-Dir123");
  want.insert(".state.tmp-Lnk123");
  EXPECT_EQ(entries(dir.path()), want);
  EXPECT_EQ(dir.read("state"), "old");
  EXPECT_EQ(RemoveStaleTemporaries(path), 0u);
  EXPECT_EQ(RemoveStaleTemporaries(dir.file("missing/state")), 0u);

  // Replaced through a link, the leftovers lie beside the file it names.
  test::TempDir other;
  std::string real = other.write("real", "r");
  std::string link = dir.file("link");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  crashDuringReplace(link, true);
  ASSERT_EQ(entries(other.path()).size(), 2u);
  EXPECT_EQ(RemoveStaleTemporaries(link), 0u) << "not followed: only the link's directory";
  EXPECT_EQ(RemoveStaleTemporaries(link, true), 1u);
  EXPECT_EQ(entries(other.path()), std::set<std::string>{"real"});
}

// Waits up to timeout for one byte on fd; false on its end or the timeout.
bool readByte(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  char c;
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 && ::read(fd, &c, 1) == 1;
}

// Reads what fd holds now without waiting; the number of bytes.
int drainBytes(int fd) {
  int n = 0;
  char buf[256];
  for (ssize_t got; (got = ::read(fd, buf, sizeof buf)) > 0;) n += static_cast<int>(got);
  return n;
}

// A writer process replaces a file again and again, a byte on a pipe for each
// replace done; it ends at the first that fails. Stopped while one is under
// way, its temporary file stays through a clean-up in this process, and the
// replace ends well once it goes on; killed, its leftover goes.
TEST(FileIoTest, StartUpCleanUpLeavesAReplaceUnderWayAndTakesAKilledOnes) {
  test::TempDir dir;
  std::string path = dir.write("state", "old");
  const std::string data(4 << 20, 'x');  // most of each replace is spent writing it
  int done[2];
  ASSERT_EQ(::pipe2(done, O_CLOEXEC | O_NONBLOCK), 0);
  pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  struct Reaper {
    pid_t& pid;
    ~Reaper() {
      if (pid > 0) test::killAndReap(pid);
    }
  } reaper{writer};
  if (writer == 0) {
    ::fcntl(done[1], F_SETFL, 0);
    ReplaceOptions opt;
    opt.durable = false;
    for (;;) {
      if (ReplaceResult r = ReplaceFile(path, data, opt); r.err) {
        std::fprintf(stderr, "replace failed: %s\n", r.err.text.c_str());
        ::_exit(1);
      }
      if (::write(done[1], "k", 1) != 1) ::_exit(2);
    }
  }
  ::close(done[1]);
  auto temporaries = [&] {
    int n = 0;
    for (const std::string& name : entries(dir.path())) n += name.starts_with(".state.tmp-");
    return n;
  };
  // Stops the writer; true when it stopped in the middle of a replace. The
  // stop waits (a bounded time) until a replace has made its temporary, so
  // that it lands in one more often than by chance.
  auto stopInAReplace = [&] {
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
         temporaries() == 0 && std::chrono::steady_clock::now() < until;) {
    }
    ::kill(writer, SIGSTOP);
    int status = 0;
    test::Watchdog w("the writer process to stop on SIGSTOP", test::kStepLimit);
    if (::waitpid(writer, &status, WUNTRACED) != writer || !WIFSTOPPED(status)) return false;
    drainBytes(done[0]);
    return temporaries() == 1;
  };

  int caught = 0;
  for (int attempt = 0; attempt < 1000 && caught < 20; ++attempt) {
    bool inReplace = stopInAReplace();
    if (inReplace) {
      ++caught;
      RemoveStaleTemporaries(path);
    }
    ::kill(writer, SIGCONT);
    // The replace under way (or the next one) ends well.
    ASSERT_TRUE(readByte(done[0], std::chrono::seconds(30))) << "replace " << caught << " failed";
  }
  ASSERT_EQ(caught, 20);
  EXPECT_EQ(dir.read("state"), data);

  for (int attempt = 0; attempt < 1000 && !stopInAReplace(); ++attempt) {
    ::kill(writer, SIGCONT);
    ASSERT_TRUE(readByte(done[0], std::chrono::seconds(30)));
  }
  ASSERT_EQ(temporaries(), 1);
  test::killAndReap(writer);
  writer = -1;
  ::close(done[0]);
  EXPECT_EQ(RemoveStaleTemporaries(path), 1u);
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"state"});
  EXPECT_EQ(dir.read("state"), data);
}

}  // namespace
}  // namespace vemtar
