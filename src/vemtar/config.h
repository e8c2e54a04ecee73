#pragma once

#include <memory>
#include <string>
#include <utility>

#include "iutils/common/common.h"
#include "iutils/config/iconf.h"
#include "iutils/log/ilog.h"
#include "vemtar/service/context.h"

namespace vemtar {

constexpr const char* kBanner = "vemtar 1.079.03";
constexpr const char* kLoggerName = "RiD_Odizuz";

// Identity and cloud address last applied to the configuration file; written at
// start and afterwards only by the supervision thread.
struct SystemConf {
  std::string SystemID;
  std::string CloudHost;
  std::string CloudPort;

  // Re-reads the system configuration file; writes changed values into conf and
  // saves it. True when something changed and was saved.
  bool Refresh(IniConf& conf, const std::shared_ptr<ILog>& logger);
};

extern SystemInfo SysInfo;
extern SystemConf systemCfg;

// program directory + rel, e.g. "/conf/vemtar.conf"
std::string programPath(const std::string& rel);

// The main logger, started, at the level read from the configuration (or defaults) file.
std::shared_ptr<ILog> startLogger();

// Loads, completes and saves the configuration file; returns it and the save's error.
std::pair<std::shared_ptr<IniConf>, Error> loadConfig(const std::shared_ptr<ILog>& logger);

// Completes conf from defaults by the key table and fills systemCfg. Always true.
bool initConfigItem(IniConf& defaults, IniConf& conf);

// Fills SysInfo from the system configuration file named by confs/system.
void loadSysInfo(IniConf& conf, const std::shared_ptr<ILog>& logger);

// One row of the configuration key table, in completion order.
struct ConfigKey {
  const char* section;
  const char* key;
};
// All 55 keys of the configuration file, in completion order.
const std::vector<ConfigKey>& configKeyTable();

}  // namespace vemtar
