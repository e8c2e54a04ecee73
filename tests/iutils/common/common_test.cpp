/*
 * Tests, through gtest, a set of shared helpers: the program path and the directory derived from
 * it, a path existence check that tells absence from failure, random upper-case strings, ASCII
 * upper-casing, MAC address parsing, and escaping of text printed to standard output. WorkDirTest
 * moves each test into a fresh temporary directory, so relative program paths resolve against a
 * known working directory. It then restores both the directory and the program path, so later
 * tests start clean. Most tests are case tables checked in a loop, with SCOPED_TRACE naming the
 * failing case.
 */
#include "iutils/common/common.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <climits>
#include <thread>

#include <gtest/gtest.h>

#include "support/logcapture.h"
#include "support/tempdir.h"

using namespace vemtar;

namespace {

// Gives empty text when getcwd fails; PATH_MAX bounds the buffer.
std::string cwd() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? buf : "";
}

// Runs the test in a directory of its own and puts the working directory and
// the program path back afterwards.
class WorkDirTest : public ::testing::Test {
 protected:
  // The caller's directory is saved before anything else so TearDown can return to it. here_ is
  // read back from getcwd rather than built from the temp dir path, so expected values match what
  // the code under test itself sees.
  void SetUp() override {
    saved_ = cwd();
    ASSERT_EQ(::mkdir(dir_.file("opt").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir_.file("opt/x").c_str(), 0700), 0);
    ASSERT_EQ(::chdir(dir_.file("opt/x").c_str()), 0);
    here_ = cwd();
  }
  // Clearing the program path keeps one test's SetProgramPath from carrying into the next.
  void TearDown() override {
    ASSERT_EQ(::chdir(saved_.c_str()), 0);
    SetProgramPath("");
  }

  test::TempDir dir_;
  std::string saved_;
  std::string here_;
};

// Each case sets argv0 and checks the directory derived from it. A relative path is joined to the
// working directory and the last component is dropped. Dot and dot-dot segments and repeated
// slashes fold away, dot-dot never climbs above the root, a trailing slash keeps the whole path,
// and a backslash counts as a separator. For example, "../vemtar" from here_ = <tmp>/opt/x gives
// <tmp>/opt.
TEST_F(WorkDirTest, DirectoryOfProgramPathMadeAbsoluteAndClean) {
  struct Case {
    std::string argv0;
    std::string want;
  } cases[] = {
      {"bin/vemtar", here_ + "/bin"},
      {"/opt/y/vemtar", "/opt/y"},
      {"vemtar", here_},  // found through the search path: the working directory
      {"", here_},
      {"./vemtar", here_},
      {"./a/../b/vemtar", here_ + "/b"},
      {"../vemtar", here_.substr(0, here_.rfind('/'))},
      {"/vemtar", "/"},
      {"/../../vemtar", "/"},
      {"//a//b///vemtar", "/a/b"},
      {"/a/./b/../c/vemtar", "/a/c"},
      {"/opt/y/", "/opt/y"},
      {"a\\b/vemtar", here_ + "/a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("argv0 \"" + c.argv0 + "\"");
    SetProgramPath(c.argv0);
    EXPECT_EQ(GetCurrentDirectory(), c.want);
  }
}

// With the working directory deleted, a relative program path cannot be resolved and gives empty
// text, while an absolute one still resolves.
TEST_F(WorkDirTest, RelativePathGivesEmptyTextWhenWorkingDirectoryIsGone) {
  ASSERT_EQ(::mkdir("gone", 0700), 0);
  ASSERT_EQ(::chdir("gone"), 0);
  // Removed by absolute path, because once chdir has entered it a relative "gone" would no longer
  // name it.
  ASSERT_EQ(::rmdir((here_ + "/gone").c_str()), 0);

  SetProgramPath("bin/vemtar");
  EXPECT_EQ(GetCurrentDirectory(), "");
  SetProgramPath("/opt/y/vemtar");
  EXPECT_EQ(GetCurrentDirectory(), "/opt/y");
}

// PathExists reports an error only when the check itself fails. A missing file and a dangling link
// count as absent without error, a link to a file counts as existing, and a path below a regular
// file is an error whose text names the path.
TEST(PathExistsTest, ExistsAbsentOrFailed) {
  test::TempDir dir;
  std::string file = dir.write("file", "x");
  // The link points at a name that is never created, so it dangles.
  ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), dir.file("dangling").c_str()), 0);
  ASSERT_EQ(::symlink(file.c_str(), dir.file("link").c_str()), 0);

  struct Case {
    const char* name;
    std::string path;
    bool exists;
    bool error;
  } cases[] = {
      {"file", file, true, false},
      {"directory", dir.path(), true, false},
      {"link to a file", dir.file("link"), true, false},
      {"missing", dir.file("missing"), false, false},
      {"dangling link", dir.file("dangling"), false, false},
      {"below a file (not a directory)", file + "/x", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [exists, err] = PathExists(c.path);
    EXPECT_EQ(exists, c.exists);
    EXPECT_EQ(static_cast<bool>(err), c.error) << err.text;
    if (err) {
      EXPECT_NE(err.text.find(c.path), std::string::npos) << err.text;
    }
  }
}

// Exactly n letters from A to Z, and empty text for zero or a negative length.
TEST(RandStringTest, UpperCaseLettersOfTheAskedLength) {
  std::string s = RandString(23);
  ASSERT_EQ(s.size(), 23u);
  for (char c : s) EXPECT_TRUE(c >= 'A' && c <= 'Z') << s;
  EXPECT_EQ(RandString(0), "");
  EXPECT_EQ(RandString(-3), "");
}

// With 23 letters from 26, a chance match between two calls is negligible, so equal strings would
// mean the calls repeat their output.
TEST(RandStringTest, CallsAMicrosecondApartDiffer) {
  std::string a = RandString(23);
  std::this_thread::sleep_for(std::chrono::microseconds(1));
  std::string b = RandString(23);
  EXPECT_NE(a, b);
}

TEST(RandStringTest, EveryLetterIsDrawn) {
  // 26000 draws: each letter about 1000 times; a skewed or short range shows.
  std::string s = RandString(26000);
  std::array<int, 26> count{};
  for (char c : s) {
    ASSERT_TRUE(c >= 'A' && c <= 'Z');
    ++count[c - 'A'];
  }
  for (int i = 0; i < 26; ++i) {
    SCOPED_TRACE(std::string(1, static_cast<char>('A' + i)));
    // The expected count is 1000 with a spread of about 31, so the 800 to 1200 band holds for a
    // uniform draw but not for a missing or favoured letter.
    EXPECT_GT(count[i], 800);
    EXPECT_LT(count[i], 1200);
  }
}

// Only a to z change; digits, punctuation and the multi-byte UTF-8 sequence pass through byte for
// byte.
TEST(ToUpperTest, OnlyAsciiLettersChange) {
  EXPECT_EQ(ToUpper("aa:bb:cc:0d:ee:ff"), "AA:BB:CC:0D:EE:FF");
  EXPECT_EQ(ToUpper("Mixed-09_z\xC3\xA9"), "MIXED-09_Z\xC3\xA9");
}

// ParseMAC and IsValidMac must agree on every case. Accepted forms are two-digit hex groups joined
// all by colons or all by hyphens, or four-digit groups joined by dots, for 6, 8 or 20 octets.
// Anything else is refused, including 7 or 9 octets, mixed separators, single digits, blanks at
// either end and a trailing separator.
TEST(ParseMACTest, AcceptedAndRefusedForms) {
  struct Case {
    std::string mac;
    bool valid;
  } cases[] = {
      {"00:00:5e:00:53:01", true},
      {"AA:BB:CC:DD:EE:FF", true},
      {"02:00:5e:10:00:00:00:01", true},
      {"00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01", true},
      {"00-00-5e-00-53-01", true},
      {"02-00-5e-10-00-00-00-01", true},
      {"0000.5e00.5301", true},
      {"0200.5e10.0000.0001", true},
      {"0000.0000.fe80.0000.0000.0000.0200.5e10.0000.0001", true},
      {"", false},
      {"01.02.03.04.05.06", false},
      {"01:02:03:04:05:06:", false},
      {"x1:02:03:04:05:06", false},
      {"01002:03:04:05:06", false},
      {"01:02003:04:05:06", false},
      {"01:02:03:04:05:0g", false},
      {"01-02:03:04:05:06", false},  // separators must all be the same
      {"01:02:03:04:05:06:07", false},  // 7 octets
      {"01:02:03:04:05:06:07:08:09", false},
      {"0123-4567-89ab", false},
      {"0123.4567.89ab.", false},
      {"0123.4567:89ab", false},
      {"1:2:3:4:5:6", false},
      {" 01:02:03:04:05:06", false},
      {"01:02:03:04:05:06 ", false},
      {"01:02:03:04:05:6", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.mac + "\"");
    Error err = ParseMAC(c.mac);
    EXPECT_EQ(!err, c.valid) << err.text;
    EXPECT_EQ(IsValidMac(c.mac), c.valid);
    // Every refused non-empty input gets an error text that embeds the input; the empty input's
    // bare message is checked after the loop.
    if (!c.valid && !c.mac.empty()) {
      EXPECT_EQ(err.text, "address " + c.mac + ": invalid MAC address");
    }
  }
  EXPECT_EQ(ParseMAC("").text, "invalid MAC address");
}

// Text printed straight to standard output is escaped as a logged argument is:
// one call stays one line, and no terminal sequence gets through.
TEST(PrintLineTest, OutsideTextIsEscapedAsTheLoggerDoes) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // the line, without its line feed
  } cases[] = {
      {"plain text and UTF-8 unchanged", "vemtar 1.079.03 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "vemtar 1.079.03 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"line feed", "Invalid mac addr:  bad\nline injected", "Invalid mac addr:  bad\\nline injected"},
      {"carriage return forging a log line",
       "file open failed --  x\r2000/01/01 00:00:00 f.cpp, line 1: [RiD_Odizuz][EMERG] y",
       "file open failed --  x\\r2000/01/01 00:00:00 f.cpp, line 1: [RiD_Odizuz][EMERG] y"},
      {"tab, escape sequence, NUL and DEL", "a\tb\x1b[2J\0z\x7f"s, "a\\tb\\x1b[2J\\x00z\\x7f"},
      {"C1 control", "a\xc2\x9b" "1m\xc2\xa0", "a\\u009b1m\xc2\xa0"},
      {"invalid UTF-8", "\xff\xfe \xc3 \xe2\x82 \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80",
       "\\xff\\xfe \\xc3 \\xe2\\x82 \\xc0\\xaf \\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80"},
      {"long text cut", std::string(100000, 'x'), std::string(kMaxEscapedBytes, 'x') + "... (cut from 100000 bytes)"},
  };
  // PrintLine's captured output must be the escaped line plus one line feed, and EscapeText must
  // give the same line, so the two cannot drift apart.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::StdoutCapture capture(nullptr);
    PrintLine(c.text);
    EXPECT_EQ(capture.stop(), c.want + "\n");
    EXPECT_EQ(EscapeText(c.text), c.want);
  }
}

}  // namespace
