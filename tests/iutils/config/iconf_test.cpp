/*
 * Tests the INI configuration layer. ParseIni and IniLookup are tested on raw text. IniConf loads
 * a file into a parsed object, gives typed reads that add missing keys with their fallback value,
 * accepts new items and saves the object back. IniTest gives each test a temp dir and a running
 * logger that admits nothing, so a failing Load returns and can be inspected; the death tests use
 * an admitting logger to show the same failures end the process with code 2. The save tests check
 * that modes and links are kept, that no temporary is left, and that the file is rewritten in
 * place when a rename cannot work.
 */
#include "iutils/config/iconf.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/logcapture.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "support/wait.h"
#include "support/watchdog.h"

using namespace vemtar;

namespace {

// An unreadable directory gives an empty set. The save tests use the listing to show that no
// temporary is left behind.
std::set<std::string> listDir(const std::string& dir) {
  std::set<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.insert(n);
    }
    ::closedir(d);
  }
  return out;
}

// Only the permission bits, following links; a failed stat leaves the zeroed struct and so gives
// 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Sets the umask for one scope.
struct UmaskScope {
  // umask returns the previous mask, which the destructor puts back. Tests set 0, so a created
  // file shows exactly the mode the code asked for: 0600 stays 0600.
  explicit UmaskScope(mode_t m) : old(::umask(m)) {}
  ~UmaskScope() { ::umask(old); }
  mode_t old;
};

class IniTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A running logger that admits nothing: Emerg returns, so failures can be looked at.
    quiet_ = std::make_shared<ILog>();
    quiet_->Init(-1, "RiD_Odizuz");
    quiet_->Start();
  }

  // Loads text written to a file of the temp dir.
  std::unique_ptr<IniConf> load(const std::string& text, const std::string& name = "vemtar.conf") {
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value;
    // the object is returned even if the load failed.
    auto conf = std::make_unique<IniConf>();
    conf->Load(dir_.write(name, text), quiet_);
    EXPECT_TRUE(conf->loaded());
    return conf;
  }

  // Saves to a second file and returns its text, so tests compare the serialized layout exactly.
  std::string saved(IniConf& conf, const std::string& name = "out.conf") {
    Error err = conf.SaveTo(dir_.file(name));
    EXPECT_FALSE(err) << err.text;
    return dir_.read(name);
  }

  test::TempDir dir_;
  std::shared_ptr<ILog> quiet_;
};

// ---- the dialect -----------------------------------------------------------

TEST(IniParseTest, MalformedLinesFailWithTheirText) {
  // ParseIni returns null on a malformed line and sets err to a message that quotes the line. The
  // quoted text keeps the comment and the bracket as written, and with CRLF input the key is
  // reported without its carriage return.
  struct Case {
    const char* name;
    std::string text;
    std::string err;  // prefix of the error
  } cases[] = {
      {"section without ]", "[mqtt", "unclosed section: [mqtt"},
      {"indented, after keys", "a = 1\n   [mqtt # x\n", "unclosed section: [mqtt # x"},
      {"key without delimiter", "[s]\nkey\n", "key-value delimiter not found: key"},
      {"key without delimiter, CRLF", "[s]\r\nkey\r\n", "key-value delimiter not found: key"},
      {"empty key name", "= v\n", "empty key name: = v"},
      {"unclosed backquote", "k = `open\nmore\n", "missing closing quote"},
      {"unclosed triple quote", "k = \"\"\"open\n", "missing closing quote"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err;
    auto f = ParseIni(c.text, err);
    EXPECT_EQ(f, nullptr);
    // Only the prefix is compared, so anything the parser appends after it may change freely.
    EXPECT_EQ(err.text.substr(0, c.err.size()), c.err) << err.text;
  }
}

// Rules these cases fix. A byte-order mark is skipped, and keys before any section land in
// DEFAULT. Whichever of = or : comes first splits key from value, so "host:port = x" gives host
// the value "port = x". An unquoted # or ; starts a comment. Backquotes and triple quotes keep
// comment signs and may span lines, while plain double quotes stay in the value. Section names are
// exact and case-sensitive, running to the last ]. A repeated key keeps its later value, and a
// repeated section merges.
TEST(IniParseTest, ValuesAsRead) {
  struct Case {
    const char* name;
    std::string text;
    std::string section, key;
    const char* want;  // nullptr: absent
  } cases[] = {
      {"byte-order mark skipped", "\xEF\xBB\xBF" "a=1\n", "", "a", "1"},
      {"keys before a section are in DEFAULT", "a=1\n[s]\nb=2\n", "DEFAULT", "a", "1"},
      {"leading white space and empty lines", "\n\n  \t[s]\n\t  k = v  \n", "s", "k", "v"},
      {"colon delimiter", "[s]\nk: v\n", "s", "k", "v"},
      {"first delimiter splits", "[s]\nk = v = w\n", "s", "k", "v = w"},
      {"url after =", "[s]\nurl = tcp://h:1883\n", "s", "url", "tcp://h:1883"},
      {"colon before =", "[s]\nhost:port = x\n", "s", "host", "port = x"},
      {"inline # comment", "[s]\nk = ab#cd\n", "s", "k", "ab"},
      {"inline ; comment", "[s]\nk = ab ; cd\n", "s", "k", "ab"},
      {"backquoted # kept", "[s]\nk = `ab#cd`\n", "s", "k", "ab#cd"},
      {"backquoted with comment after", "[s]\nk = `a;b` # c\n", "s", "k", "a;b"},
      {"backquotes over lines", "[s]\nk = `a\nb`\nn = 1\n", "s", "k", "a\nb"},
      {"triple quotes over lines", "[s]\nk = \"\"\"a\n  b\"\"\"\nn=1\n", "s", "k", "a\n  b"},
      {"triple quotes on one line", "[s]\nk = \"\"\"x`y\"\"\"\n", "s", "k", "x`y"},
      {"double quotes kept", "[s]\nk = \"v\"\n", "s", "k", "\"v\""},
      {"empty value", "[s]\nk =\n", "s", "k", ""},
      {"CRLF line ends", "[s]\r\nk = v\r\n", "s", "k", "v"},
      {"section name not trimmed", "[ sp ]\nk=v\n", " sp ", "k", "v"},
      {"section name up to the last ]", "[a]b] # c\nk=v\n", "a]b", "k", "v"},
      {"empty section name is DEFAULT", "[]\nk=v\n", "", "k", "v"},
      {"section names are case-sensitive", "[Mqtt]\nk=v\n", "mqtt", "k", nullptr},
      {"key names are case-sensitive", "[s]\nKey=v\n", "s", "key", nullptr},
      {"later duplicate wins", "[s]\nk=1\nk=2\n", "s", "k", "2"},
      {"section given twice merges", "[s]\nk=1\n[t]\nx=1\n[s]\nj=2\n", "s", "k", "1"},
      {"key after a repeated section", "[s]\nk=1\n[t]\nx=1\n[s]\nj=2\n", "s", "j", "2"},
      {"key name trimmed", "[s]\n  spaced key   = v\n", "s", "spaced key", "v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err;
    auto f = ParseIni(c.text, err);
    ASSERT_NE(f, nullptr) << err.text;
    // Null when either the section or the key is missing.
    const std::string* v = IniLookup(*f, c.section, c.key);
    if (c.want == nullptr) {
      EXPECT_EQ(v, nullptr);
    } else {
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(*v, c.want);
    }
  }
}

// Unlike IniConf's reads, a lookup creates nothing, so only DEFAULT and loglevel exist afterwards.
// Serialize leaves out the empty DEFAULT and ends each section with a blank line.
TEST(IniParseTest, LookupAddsNothing) {
  Error err;
  auto f = ParseIni("[loglevel]\nlevel = 3\n", err);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(IniLookup(*f, "nosuch", "level"), nullptr);
  EXPECT_EQ(IniLookup(*f, "loglevel", "nosuch"), nullptr);
  ASSERT_NE(IniLookup(*f, "loglevel", "level"), nullptr);
  EXPECT_EQ(f->sections.size(), 2u);  // DEFAULT and loglevel
  EXPECT_EQ(f->Serialize(), "[loglevel]\nlevel = 3\n\n");
}

// A comment before a line stays above it, and an inline comment after a value or header moves to
// its own line just above. The sign is kept and the text is trimmed, with one space after the
// sign: ";second" becomes "; second" and "   #   key comment   " becomes "# key comment". The
// trailing comment stays last.
TEST_F(IniTest, CommentsAreKeptAndWrittenBack) {
  auto conf = load(
      "# top comment\n"
      ";second\n"
      "a = 1 # inline a\n"
      "\n"
      "# section comment\n"
      "[mqtt] ; after header\n"
      "   #   key comment   \n"
      "host = h   ; inline host\n"
      "port=1883\n"
      "# trailing\n");
  EXPECT_EQ(saved(*conf),
            "# top comment\n"
            "; second\n"
            "# inline a\n"
            "a = 1\n"
            "\n"
            "# section comment\n"
            "; after header\n"
            "[mqtt]\n"
            "# key comment\n"
            "; inline host\n"
            "host = h\n"
            "port = 1883\n"
            "\n"
            "# trailing\n");
}

// Within a section the = signs line up to the longest key, so "host" is padded to the width of
// "password". Values with # or ; are written in backquotes, and values with a line break or a
// backquote in triple quotes. Sections come in order of first use, including one created only by
// HasKey. NewItem with an empty section name puts zeta in DEFAULT, which is written first and
// without a header.
TEST_F(IniTest, SaveLayout) {
  auto conf = load("");
  EXPECT_FALSE(conf->NewItem("", "zeta", "1").second);
  EXPECT_EQ(conf->GetString("mqtt", "host"), "");
  EXPECT_TRUE(conf->SetKeyValue("mqtt", "password", "p#ss"));
  EXPECT_TRUE(conf->SetKeyValue("mqtt", "clientid", "x;y"));
  EXPECT_TRUE(conf->SetKeyValue("vemtar", "multi", "a\nb"));
  EXPECT_TRUE(conf->SetKeyValue("vemtar", "tick", "a`b"));
  EXPECT_FALSE(conf->HasKey("empty", "k"));
  EXPECT_EQ(conf->GetInt("vemtar", "n"), 0);
  EXPECT_EQ(saved(*conf),
            "zeta = 1\n"
            "\n"
            "[mqtt]\n"
            "host     = \n"
            "password = `p#ss`\n"
            "clientid = `x;y`\n"
            "\n"
            "[vemtar]\n"
            "multi = \"\"\"a\n"
            "b\"\"\"\n"
            "tick  = \"\"\"a`b\"\"\"\n"
            "n     = 0\n"
            "\n"
            "[empty]\n"
            "\n");
}

// Reading a missing key from the empty section name adds it to DEFAULT, which is then written
// first; a DEFAULT left empty is not written at all.
TEST_F(IniTest, EmptyDefaultSectionIsNotWritten) {
  auto conf = load("[s]\nk = v\n");
  EXPECT_EQ(conf->GetString("", "nothing-here"), "");  // adds the key to DEFAULT
  EXPECT_EQ(saved(*conf), "nothing-here = \n\n[s]\nk = v\n\n");
  auto empty = load("[s]\nk = v\n", "b.conf");
  EXPECT_EQ(saved(*empty), "[s]\nk = v\n\n");
}

// Each value goes through save and a fresh load. The quoting chosen on save must bring back blanks
// at either end, line breaks at either end, backquotes, a lone triple quote, comment signs after a
// line break and non-ASCII bytes unchanged.
TEST_F(IniTest, ValuesSurviveSaveAndLoad) {
  const std::vector<std::string> values = {
      "", "plain", "a#b", "a;b", " lead", "trail ", "a\nb", "a`b", "`", "\"\"\"x", "\"quoted\"",
      "x = y", "a\n", "\nb", "a`#b", "line1\nline2 # not a comment", "\xC3\xBC\xC3\xA9", "tcp://h:1883",
  };
  auto conf = load("");
  for (size_t i = 0; i < values.size(); ++i) ASSERT_TRUE(conf->SetKeyValue("s", "k" + std::to_string(i), values[i]));
  ASSERT_FALSE(conf->SaveTo(dir_.file("round.conf")));

  IniConf back;
  back.Load(dir_.file("round.conf"), quiet_);
  ASSERT_TRUE(back.loaded());
  for (size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE("value \"" + values[i] + "\"");
    EXPECT_EQ(back.GetString("s", "k" + std::to_string(i)), values[i]);
  }
}

// ---- typed reads -------------------------------------------------------------

TEST_F(IniTest, IntegerReadsAndTheirFallBack) {
  // GetInt takes an optional sign, decimal, 0x, 0o, 0b and leading-zero octal, and single
  // underscores between digits, even right after the prefix. A value it cannot take reads as 0 and
  // its stored text becomes "0", so the fallback is written back. Examples are one past the int64
  // maximum, 08, a doubled or outer underscore, and a fraction.
  struct Case {
    std::string text;
    int64_t want;
    std::string stored;
  } cases[] = {
      {"42", 42, "42"},
      {"-5", -5, "-5"},
      {"+5", 5, "+5"},
      {"0x10", 16, "0x10"},
      {"0X1f", 31, "0X1f"},
      {"010", 8, "010"},
      {"0o17", 15, "0o17"},
      {"0b101", 5, "0b101"},
      {"0", 0, "0"},
      {"1_000", 1000, "1_000"},
      {"0x_1f", 31, "0x_1f"},
      {"-0b1_0", -2, "-0b1_0"},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), "9223372036854775807"},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {"9223372036854775808", 0, "0"},
      {"12abc", 0, "0"},
      {"08", 0, "0"},
      {"0x", 0, "0"},
      {"1__0", 0, "0"},
      {"_1", 0, "0"},
      {"1_", 0, "0"},
      {"1.5", 0, "0"},
      {"-", 0, "0"},
      {"", 0, "0"},
  };
  auto conf = load("");
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    // The same key is overwritten in each case, so every case starts from its own text.
    conf->SetKeyValue("s", "k", c.text);
    EXPECT_EQ(conf->GetInt("s", "k"), c.want);
    EXPECT_EQ(conf->GetString("s", "k"), c.stored);
  }
}

// GetUint takes the same bases but no sign at all, not even +. Anything past 18446744073709551615
// falls back to 0, which is written back as with GetInt.
TEST_F(IniTest, UnsignedReadsAndTheirFallBack) {
  struct Case {
    std::string text;
    uint64_t want;
    std::string stored;
  } cases[] = {
      {"1024", 1024, "1024"},
      {"0x10", 16, "0x10"},
      {"18446744073709551615", std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {"18446744073709551616", 0, "0"},
      {"-1", 0, "0"},
      {"+1", 0, "0"},
      {"abc", 0, "0"},
      {"", 0, "0"},
  };
  auto conf = load("");
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    conf->SetKeyValue("s", "k", c.text);
    EXPECT_EQ(conf->GetUint("s", "k"), c.want);
    EXPECT_EQ(conf->GetString("s", "k"), c.stored);
  }
}

// True and false words count only in all lower, all upper or capitalised form, as do 1 and 0, t
// and f in either case, and y and n in lower case only. Anything else, such as Y, tRUE or 2, reads
// false and is stored as "false".
TEST_F(IniTest, BooleanWordsAndTheirFallBack) {
  struct Case {
    std::string text;
    bool want;
    std::string stored;
  } cases[] = {
      {"1", true, "1"},       {"t", true, "t"},       {"T", true, "T"},         {"true", true, "true"},
      {"TRUE", true, "TRUE"}, {"True", true, "True"}, {"y", true, "y"},         {"yes", true, "yes"},
      {"YES", true, "YES"},   {"Yes", true, "Yes"},   {"on", true, "on"},       {"ON", true, "ON"},
      {"On", true, "On"},     {"0", false, "0"},      {"f", false, "f"},        {"F", false, "F"},
      {"false", false, "false"}, {"FALSE", false, "FALSE"}, {"False", false, "False"}, {"n", false, "n"},
      {"no", false, "no"},    {"NO", false, "NO"},    {"No", false, "No"},      {"off", false, "off"},
      {"OFF", false, "OFF"},  {"Off", false, "Off"},  {"Y", false, "false"},    {"N", false, "false"},
      {"tRUE", false, "false"}, {"2", false, "false"}, {"", false, "false"},
  };
  auto conf = load("");
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    conf->SetKeyValue("s", "k", c.text);
    EXPECT_EQ(conf->GetBool("s", "k"), c.want);
    EXPECT_EQ(conf->GetString("s", "k"), c.stored);
  }
}

// A read of a missing key adds it with its fallback text, so the save lists port, depth and
// tlsauth. Section names match exactly, so MQTT becomes a new section, and HasKey adds a missing
// section but not the key.
TEST_F(IniTest, ReadsOfMissingEntriesAddThem) {
  auto conf = load("[mqtt]\nhost = a\n");
  EXPECT_EQ(conf->GetString("MQTT", "host"), "");  // another section
  EXPECT_EQ(conf->GetInt("mqtt", "port"), 0);
  EXPECT_EQ(conf->GetUint("mqtt", "depth"), 0u);
  EXPECT_FALSE(conf->GetBool("mqtt", "tlsauth"));
  EXPECT_FALSE(conf->HasKey("confs", "system"));  // adds the section only
  EXPECT_TRUE(conf->HasKey("mqtt", "host"));
  EXPECT_EQ(saved(*conf),
            "[mqtt]\n"
            "host    = a\n"
            "port    = 0\n"
            "depth   = 0\n"
            "tlsauth = false\n"
            "\n"
            "[MQTT]\n"
            "host = \n"
            "\n"
            "[confs]\n"
            "\n");
}

// On an existing key, NewItem changes the value where it stands and keeps the comment above it.
// Names that are empty, hold a delimiter or line break, start with a blank, # or [ are refused by
// NewItem, SetKeyValue and GetString alike. Nothing is added for them, as the final save shows.
TEST_F(IniTest, NewItemReplacesInPlaceAndRefusesBadNames) {
  auto conf = load("[vemtar]\n# id comment\nidentifier = old\nlogfile = x\n");
  auto [key, err] = conf->NewItem("vemtar", "identifier", "new");
  EXPECT_EQ(key, "identifier");
  EXPECT_FALSE(err);
  EXPECT_EQ(conf->GetString("vemtar", "identifier"), "new");

  for (const std::string bad : {"", "a=b", "a:b", "line\nbreak", " padded", "#hash", "[bracket"}) {
    SCOPED_TRACE("key \"" + bad + "\"");
    auto [k, e] = conf->NewItem("vemtar", bad, "v");
    EXPECT_EQ(k, "");
    EXPECT_TRUE(e);
    EXPECT_FALSE(conf->SetKeyValue("vemtar", bad, "v"));
    EXPECT_EQ(conf->GetString("vemtar", bad), "");
  }
  EXPECT_EQ(saved(*conf), "[vemtar]\n# id comment\nidentifier = new\nlogfile    = x\n\n");
}

// Only the first Load takes effect; a later one with another file leaves the loaded content in
// place.
TEST_F(IniTest, SecondLoadChangesNothing) {
  auto conf = load("[s]\nk = first\n");
  conf->Load(dir_.write("other.conf", "[s]\nk = second\n"), quiet_);
  EXPECT_EQ(conf->GetString("s", "k"), "first");
}

// ---- loading -------------------------------------------------------------------

TEST_F(IniTest, MissingFileIsCreatedEmptyForTheOwnerAlone) {
  // With umask 0, the 0600 checked below is exactly the mode Load asks for, not a masked wider
  // one.
  UmaskScope um(0);
  std::string path = dir_.file("vemtar.conf");
  IniConf conf;
  std::string out;
  {
    test::StdoutCapture cap(nullptr);
    conf.Load(path);  // no logger: the object makes its own
    // Its writer runs on its own; wait for the line with a deadline.
    EXPECT_TRUE(cap.waitFor("create configure..."));
    out = cap.stop();
  }
  // The object's own logger tags the line iniconf and puts the created path right after the text.
  EXPECT_NE(out.find("[iniconf][INFO] create configure..." + path + "\n"), std::string::npos) << out;
  ASSERT_TRUE(conf.loaded());
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(test::readFile(path), "");
  EXPECT_EQ(conf.GetString("s", "k"), "");
  EXPECT_EQ(conf.GetInt("s", "n"), 0);
  EXPECT_FALSE(conf.GetBool("s", "b"));
}

// Each failed load leaves loaded() false. Every read then gives its fallback, and NewItem and
// SaveTo report that the object is null. Nothing is created on disk: the plain file is untouched,
// and neither never.conf nor nodir appears.
TEST_F(IniTest, FailedLoadLeavesNoFileObjectAndEveryOperationFallsBack) {
  std::string file = dir_.write("plain", "keep me\n");
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"parse error", dir_.write("bad.conf", "[mqtt\n")},
      {"below a regular file (stat fails, nothing created)", file + "/vemtar.conf"},
      {"directory", dir_.path()},
      {"directory missing (cannot create)", dir_.file("nodir/vemtar.conf")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IniConf conf;
    conf.Load(c.path, quiet_);
    EXPECT_FALSE(conf.loaded());
    EXPECT_EQ(conf.GetString("s", "k"), "");
    EXPECT_EQ(conf.GetInt("s", "k"), 0);
    EXPECT_EQ(conf.GetUint("s", "k"), 0u);
    EXPECT_FALSE(conf.GetBool("s", "k"));
    auto [key, err] = conf.NewItem("s", "k", "v");
    EXPECT_EQ(key, "");
    EXPECT_EQ(err.text, "ini file object is null");
    EXPECT_FALSE(conf.SetKeyValue("s", "k", "v"));
    EXPECT_FALSE(conf.HasKey("s", "k"));
    EXPECT_EQ(conf.SaveTo(dir_.file("never.conf")).text, "ini file object is null");
  }
  EXPECT_EQ(test::readFile(file), "keep me\n");
  EXPECT_FALSE(PathExists(dir_.file("never.conf")).first);
  EXPECT_FALSE(PathExists(dir_.file("nodir")).first);
}

// An object that was never loaded behaves as one whose load failed.
TEST(IniNoLoadTest, OperationsWithoutAnyLoadFallBack) {
  IniConf conf;
  EXPECT_EQ(conf.GetString("s", "k"), "");
  EXPECT_EQ(conf.GetInt("s", "k"), 0);
  EXPECT_FALSE(conf.GetBool("s", "k"));
  EXPECT_EQ(conf.NewItem("s", "k", "v").second.text, "ini file object is null");
  EXPECT_EQ(conf.SaveTo("/nonexistent/x.conf").text, "ini file object is null");
}

// The file is unlinked before loading and read through /proc, so the child
// that exits leaves nothing behind.
void loadUnlinked(const std::string& text) {
  char tmpl[] = "/tmp/vemtar-ini-XXXXXX";
  // mkstemp makes and opens a unique file from the pattern. A failed write exits with code 10,
  // which differs from the 2 the death tests expect.
  int fd = ::mkstemp(tmpl);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::_Exit(10);
  ::unlink(tmpl);
  auto log = std::make_shared<ILog>();
  log->Init(4, "RiD_Odizuz");
  log->Start();
  IniConf conf;
  // With an admitting logger, the parse error ends the process here, which the death test checks.
  conf.Load("/proc/self/fd/" + std::to_string(fd), log);
}

TEST(IniDeathTest, UnparsableFileEndsTheProcess) {
  // The threadsafe style runs the child by re-executing the test binary instead of forking this
  // process as it stands, since the logger runs its writer on its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern matches the death message: the source file, a line number, identifier and level,
  // then the parse error quoting the line.
  EXPECT_EXIT(loadUnlinked("[mqtt\n"), ::testing::ExitedWithCode(2),
              "fatal error: iconf\\.cpp, line [0-9]+: \\[RiD_Odizuz\\]\\[EMERG\\] Fail to read file: unclosed section: \\[mqtt\n");
}

// The directory does not exist, so the file cannot be created, and Load ends the process with code
// 2.
TEST(IniDeathTest, UncreatableFileEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto log = std::make_shared<ILog>();
        log->Init(4, "RiD_Odizuz");
        log->Start();
        IniConf conf;
        conf.Load("/nonexistent-vemtar-dir/vemtar.conf", log);
      },
      ::testing::ExitedWithCode(2), "\\[EMERG\\] Fail to create file: .*/nonexistent-vemtar-dir/vemtar.conf");
}

// ---- saving ------------------------------------------------------------------------

TEST_F(IniTest, SaveReplacesWholeAndKeepsModeOfExistingFile) {
  // The content is replaced whole, and the listing shows no temporary left; the existing 0640 mode
  // is kept.
  std::string target = dir_.write("target.conf", "[old]\nk = 1\n");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  auto conf = load("[new]\nk = 2\n");
  ASSERT_FALSE(conf->SaveTo(target));
  EXPECT_EQ(test::readFile(target), "[new]\nk = 2\n\n");
  EXPECT_EQ(modeOf(target), 0640u);
  EXPECT_EQ(listDir(dir_.path()), (std::set<std::string>{"target.conf", "vemtar.conf"}));
}

// A new file gets 0600 even with umask 0, so only its owner can read it.
TEST_F(IniTest, SaveCreatesNewFileForTheOwnerAlone) {
  UmaskScope um(0);
  auto conf = load("[s]\nk = v\n");
  std::string target = dir_.file("fresh.conf");
  ASSERT_FALSE(conf->SaveTo(target));
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(test::readFile(target), "[s]\nk = v\n\n");
}

TEST_F(IniTest, SaveThroughSymlinkReplacesTheFileBehindIt) {
  std::string real = dir_.write("real/vemtar.conf", "[s]\nk = old\n");
  std::string link = dir_.file("link.conf");
  // The link target is relative, so it resolves against the link's own directory.
  ASSERT_EQ(::symlink("real/vemtar.conf", link.c_str()), 0);
  auto conf = load("[s]\nk = new\n");
  ASSERT_FALSE(conf->SaveTo(link));
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // The link itself stays a link, while the file it names gets the new content and no temporary is
  // left beside it.
  EXPECT_EQ(test::readFile(real), "[s]\nk = new\n\n");
  EXPECT_EQ(listDir(dir_.file("real")), std::set<std::string>{"vemtar.conf"});
}

TEST_F(IniTest, FailedWriteKeepsOldFileWhole) {
  std::string target = dir_.write("target.conf", "[old]\nk = 1\n");
  auto conf = load("");
  // Twenty keys with long values make the content far larger than the 64-byte limit set below.
  for (int i = 0; i < 20; ++i) conf->SetKeyValue("s", "key" + std::to_string(i), "a fairly long value");

  // Files may not grow beyond 64 bytes: the write of the new content fails part way.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Ignoring SIGXFSZ turns an oversized write into a failed call instead of a killed process, so
  // SaveTo can report it.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Error err = conf->SaveTo(target);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);

  EXPECT_TRUE(err);
  // After the failure, the old file must be unchanged and the temporary removed.
  EXPECT_EQ(test::readFile(target), "[old]\nk = 1\n");
  EXPECT_EQ(listDir(dir_.path()), (std::set<std::string>{"target.conf", "vemtar.conf"}));
}

// Where the rename cannot work, the file is rewritten in place with one Warning:
// a directory that is not writable around a writable file, and a file
// bind-mounted on its own (as containers mount a configuration file).
TEST_F(IniTest, SaveWhereRenameCannotWorkRewritesInPlace) {
  // Made 0555 below, ro allows no new file beside the target, while the 0666 target can still be
  // written in place.
  std::string target = dir_.write("ro/target.conf", "[old]\nk = 1\n");
  // The temp dir is opened to others, so the unprivileged user can reach ro.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir_.file("ro").c_str(), 0555), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
  auto conf = std::make_unique<IniConf>();
  conf->Load(dir_.write("vemtar.conf", "[s]\nk = v\n"), test::testLogger());
  test::StdoutCapture out;

  // root writes anywhere: save as an unprivileged user for this one call.
  bool dropped = false;
  if (::geteuid() == 0) {
    // The group is dropped first, because once the effective user is not root the process can no
    // longer change it; the way back runs in reverse.
    ASSERT_EQ(::setegid(65534), 0);
    ASSERT_EQ(::seteuid(65534), 0);
    dropped = true;
  }
  Error err = conf->SaveTo(target);
  if (dropped) {
    ASSERT_EQ(::seteuid(0), 0);
    ASSERT_EQ(::setegid(0), 0);
  }
  ::chmod(dir_.file("ro").c_str(), 0700);

  EXPECT_FALSE(err) << err.text;
  EXPECT_EQ(test::readFile(target), "[s]\nk = v\n\n");
  EXPECT_EQ(modeOf(target), 0666u);
  EXPECT_EQ(listDir(dir_.file("ro")), std::set<std::string>{"target.conf"});
  // There must be exactly one warning, naming the target and the failed step that led to the
  // in-place rewrite.
  EXPECT_EQ(out.count("[test][WARN] rewrote " + target + " in place: create temporary file for"), 1);
}

// A child with its own mount namespace binds source over target. A rename onto a mount point
// fails, so SaveTo must write into the mounted file, and the new text shows up in source.
TEST_F(IniTest, SaveOverBindMountedFileRewritesItInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  std::string target = dir_.write("target.conf", "[old]\nk = 1\n");
  std::string source = dir_.write("source.conf", "[old]\nk = 1\n");
  auto conf = load("[s]\nk = v\n");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The mount lives in the child's own namespace only.
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(3);
    // Making every mount private stops the bind mount from spreading back into the parent's
    // namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(4);
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(5);
    ::_exit(conf->SaveTo(target) ? 1 : 0);
  }
  std::optional<int> status = test::waitChild(pid, test::kStepLimit);
  ASSERT_TRUE(status) << "the child did not end within 60 s and was killed";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_EQ(test::readFile(source), "[s]\nk = v\n\n");
  // No temporary is left in the directory either.
  EXPECT_EQ(listDir(dir_.path()), (std::set<std::string>{"source.conf", "target.conf", "vemtar.conf"}));
}

// SaveTo creates no missing directory.
TEST_F(IniTest, SaveIntoMissingDirectoryFails) {
  auto conf = load("[s]\nk = v\n");
  EXPECT_TRUE(conf->SaveTo(dir_.file("nodir/x.conf")));
  EXPECT_FALSE(PathExists(dir_.file("nodir")).first);
}

// Four threads each set keys in their own section, read a shared key, add missing keys and save
// now and then. In each thread, k9 is last set when i is 199, so after the join every section must
// hold 199 for k9.
TEST_F(IniTest, OneObjectUsedFromSeveralThreads) {
  auto conf = load("[s]\nk = 0\n");
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string sec = "t" + std::to_string(t);
        conf->SetKeyValue(sec, "k" + std::to_string(i % 10), std::to_string(i));
        conf->GetInt("s", "k");
        conf->GetString(sec, "missing" + std::to_string(i % 5));
        if (i % 50 == 0) conf->SaveTo(dir_.file("shared.conf"));
      }
    });
  }
  for (auto& th : ts) test::joinWithin(th, "a thread using the configuration");
  ASSERT_FALSE(conf->SaveTo(dir_.file("shared.conf")));
  IniConf back;
  back.Load(dir_.file("shared.conf"), quiet_);
  ASSERT_TRUE(back.loaded());
  for (int t = 0; t < 4; ++t) EXPECT_EQ(back.GetString("t" + std::to_string(t), "k9"), "199");
}

}  // namespace
