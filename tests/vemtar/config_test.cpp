// Configuration completion, system identity and the system-configuration check.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "iutils/common/common.h"
#include "support/logcapture.h"
#include "support/tempdir.h"
#include "support/watchdog.h"
#include "vemtar/config.h"

using namespace vemtar;
using namespace vemtar::test;

namespace {

// Tests that pass this logger get no log output at all.
std::shared_ptr<ILog> quietLogger() {
  auto l = std::make_shared<ILog>();
  l->Init(-1, "test");  // admits nothing, Emerg included
  l->Start();
  return l;
}

}  // namespace

TEST(ConfigTest, LoadSysInfoUpperCasesTheIdAndKeepsTheModel) {
  TempDir dir;
  std::string sys = dir.write("system.conf", "[system]\nsystemid = aa:bb:cc:dd:ee:0f\nsystemmodel = Model-x\n");
  dir.write("vemtar.conf", "[confs]\nsystem = " + sys + "\n");
  IniConf conf;
  conf.Load(dir.file("vemtar.conf"), quietLogger());
  loadSysInfo(conf, quietLogger());
  EXPECT_EQ(SysInfo.SystemMac, "AA:BB:CC:DD:EE:0F");
  EXPECT_EQ(SysInfo.SystemModel, "Model-x");
}

class RefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saves follow the program path: the failed-save test makes them fail by pointing it at a
    // missing directory.
    SetProgramPath(dir.file("vemtar"));
    sysPath = dir.write("conf/system.conf", "[system]\nsystemid = GW1\ncloudhost = h1\ncloudport = 1883\n");
    dir.write("conf/vemtar.conf", "[vemtar]\nidentifier = GW1\n[mqtt]\nhost = h1\nport = 1883\n[confs]\nsystem = " + sysPath + "\n");
    conf = std::make_unique<IniConf>();
    conf->Load(dir.file("conf/vemtar.conf"), logger);
    // cfg starts equal to both files, so a Refresh against unchanged files finds nothing new.
    cfg = SystemConf{"GW1", "h1", "1883"};
  }
  void writeSystem(const std::string& body) { dir.write("conf/system.conf", "[system]\n" + body); }

  TempDir dir;
  std::string sysPath;
  std::shared_ptr<ILog> logger = quietLogger();
  std::unique_ptr<IniConf> conf;
  SystemConf cfg;
};

TEST_F(RefreshTest, AppliesChangedValuesAndSaves) {
  struct Case {
    const char* name;
    const char* body;
    bool changed;
    const char* id;
    const char* host;
    const char* port;
  } cases[] = {
      {"unchanged", "systemid = GW1\ncloudhost = h1\ncloudport = 1883\n", false, "GW1", "h1", "1883"},
      {"empty values never count", "systemid =\ncloudhost =\ncloudport =\n", false, "GW1", "h1", "1883"},
      {"id in lower case is upper-cased", "systemid = gw2\ncloudhost = h1\ncloudport = 1883\n", true, "GW2", "h1", "1883"},
      {"host only", "systemid = GW1\ncloudhost = h2\ncloudport = 1883\n", true, "GW1", "h2", "1883"},
      {"port only", "systemid = GW1\ncloudhost = h1\ncloudport = 1884\n", true, "GW1", "h1", "1884"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Calling SetUp again rewrites the same TempDir's files and resets conf and cfg, so each case
    // starts from GW1, h1, 1883.
    SetUp();
    writeSystem(c.body);
    EXPECT_EQ(cfg.Refresh(*conf, logger), c.changed);
    EXPECT_EQ(cfg.SystemID, c.id);
    EXPECT_EQ(cfg.CloudHost, c.host);
    EXPECT_EQ(cfg.CloudPort, c.port);
    // Reloading from disk checks that a change was saved to vemtar.conf, not only applied in
    // memory.
    IniConf saved;
    saved.Load(dir.file("conf/vemtar.conf"), logger);
    EXPECT_EQ(saved.GetString("vemtar", "identifier"), c.id);
    EXPECT_EQ(saved.GetString("mqtt", "host"), c.host);
    EXPECT_EQ(saved.GetString("mqtt", "port"), c.port);
    // A second check after a change finds nothing new.
    EXPECT_FALSE(cfg.Refresh(*conf, logger));
  }
}

TEST_F(RefreshTest, UnreadableSystemFileCountsAsNoChange) {
  // The "[broken" line makes the whole file unreadable, so the NEW id in it is not taken.
  writeSystem("systemid = NEW\n[broken\n");
  EXPECT_FALSE(cfg.Refresh(*conf, logger));
  EXPECT_EQ(cfg.SystemID, "GW1");
}

TEST_F(RefreshTest, MissingSystemFileIsRecreatedEmpty) {
  std::remove(sysPath.c_str());
  // A missing file is no change, and Refresh leaves an empty file at the same path.
  EXPECT_FALSE(cfg.Refresh(*conf, logger));
  EXPECT_TRUE(PathExists(sysPath).first);
}

TEST_F(RefreshTest, FailedSaveIsRetriedAtTheNextCheck) {
  writeSystem("systemid = GW9\n");
  // The directory of the configuration file vanishes: the save cannot succeed.
  std::string saved = dir.read("conf/vemtar.conf");
  SetProgramPath(dir.file("missing/vemtar"));
  // The file did change, yet Refresh reports false and keeps GW1: the change is taken only once
  // the save succeeds.
  EXPECT_FALSE(cfg.Refresh(*conf, logger));
  EXPECT_EQ(cfg.SystemID, "GW1");
  SetProgramPath(dir.file("vemtar"));
  // Restoring the program path lets the same pending change be saved and applied.
  EXPECT_TRUE(cfg.Refresh(*conf, logger));
  EXPECT_EQ(cfg.SystemID, "GW9");
}

// Runs f on a thread of its own; when it has not returned within 10 s, writes to
// the FIFO at fifo (which a blocked open waits on) to free it, and fails.
template <class F>
auto boundedRun(F f, const std::string& fifo) {
  // std::launch::async runs f on its own thread, so a call blocked opening the FIFO cannot hang
  // the test thread.
  auto fut = std::async(std::launch::async, f);
  if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "blocked on the system configuration file";
    // A non-blocking open for writing succeeds only while a reader waits on the FIFO; opening and
    // closing it lets that reader's open return and then read end of file.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  // Should writing to the FIFO not free the call, the watchdog ends the program with stacks
  // instead of letting get() wait forever.
  test::Watchdog w("the check on the system configuration file, freed from the FIFO", test::kStepLimit);
  return fut.get();
}

// What is not a regular file of sane size is refused without waiting on it or
// reading it whole, with one bounded Error line per check; a regular file put
// back is read again at the next check.
TEST_F(RefreshTest, SystemFileThatIsNoRegularFileOrTooLargeIsRefused) {
  // Unlike quietLogger, this logger admits Error lines, which the capture then checks.
  auto log = std::make_shared<ILog>();
  log->Init(ILOG_DEBUG, "sysconf");
  log->Start();
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* why;
  };
  // A FIFO would block a reading open, and /dev/zero behind a link never ends; the 1 MiB case
  // exceeds the limit only by its header, while the garbage line stays under it, so it is read and
  // then rejected.
  const std::vector<Case> cases = {
      {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"link to a device", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
       "not a regular file"},
      {"larger than 1 MiB",
       [&](const std::string&) { dir.write("conf/system.conf", "[system]\nsystemid = NEW\n#" + std::string(1 << 20, 'x')); },
       "larger than 1048576 bytes"},
      {"one long garbage line",
       [&](const std::string&) { dir.write("conf/system.conf", std::string(1000000, 'g') + "\n"); },
       "key-value delimiter not found: ggg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // mkfifo and symlink fail on an existing path, so the regular file SetUp wrote goes first.
    std::remove(sysPath.c_str());
    c.make(sysPath);
    StdoutCapture out(log);
    EXPECT_FALSE(boundedRun([&] { return cfg.Refresh(*conf, log); }, sysPath));
    EXPECT_EQ(cfg.SystemID, "GW1");
    std::string text = out.stop();
    EXPECT_EQ(splitLines(text).size(), 1u) << text.substr(0, 300);
    EXPECT_NE(text.find("[sysconf][ERROR] Fail to read file: "), std::string::npos) << text.substr(0, 300);
    EXPECT_NE(text.find(c.why), std::string::npos) << text.substr(0, 300);
    // The garbage case puts a million characters into the error, yet the line must stay within
    // kMaxArgBytes plus 500 bytes.
    EXPECT_LT(text.size(), ILog::kMaxArgBytes + 500);

    // Without this, writeSystem would open the FIFO or write through the link to the device
    // instead of making a regular file.
    std::remove(sysPath.c_str());
    writeSystem("systemid = GW2\n");
    // Once a regular file is back, a refused file leaves no lasting effect on the next check.
    EXPECT_TRUE(cfg.Refresh(*conf, log));
    EXPECT_EQ(cfg.SystemID, "GW2");
  }

  // At start the file is loaded: refused the same way, never waited on.
  std::remove(sysPath.c_str());
  ASSERT_EQ(::mkfifo(sysPath.c_str(), 0600), 0);
  IniConf sys;
  // The lambda returns 0 only to give boundedRun a value to return.
  boundedRun([&] { sys.Load(sysPath, quietLogger()); return 0; }, sysPath);
  EXPECT_FALSE(sys.loaded());
}
