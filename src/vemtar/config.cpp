#include "vemtar/config.h"

#include <cstdio>
#include <iostream>
#include <vector>

#include "iutils/common/fileio.h"

namespace vemtar {

SystemInfo SysInfo;
SystemConf systemCfg;

namespace {

constexpr int kClientIdLength = 23;

const char* const kBrokerKeys[] = {"host",       "port",       "id",       "user",         "pass",
                                   "wait_connect", "conn_timeout", "keepalive", "maxreconninl", "writetimeout",
                                   "msgchanneldepth", "protover", "tlsauth",  "certfile",     "certkey",
                                   "cafile",     "bufsize",    "CertFile"};

std::vector<ConfigKey> buildKeyTable() {
  std::vector<ConfigKey> t = {
      {"vemtar", "identifier"}, {"vemtar", "pidfile"},  {"vemtar", "logfile"},
      {"vemtar", "bind"},       {"vemtar", "port"},     {"vemtar", "aplife"},
      {"vemtar", "zigbeeprobeinterval"}, {"vemtar", "zigbeedevlife"}, {"vemtar", "maxsubscriber"},
      {"loglevel", "level"},    {"blechan", "length"},
  };
  for (const char* sec : {"mqtt", "mqttgw"})
    for (const char* key : kBrokerKeys) t.push_back({sec, key});
  for (const char* key : {"dbhost", "dbport", "authdb", "dbname", "dbuser", "dbpwd"}) t.push_back({"mongodb", key});
  t.push_back({"confs", "system"});
  t.push_back({"sqlite", "path"});
  return t;
}


// Load logs Emerg when the file cannot be created or read, which ends the process;
// when the logger does not admit that line, start-up must still not go on with
// a configuration that was never read.
void loadOrStop(IniConf& ini, const std::string& path, const std::shared_ptr<ILog>& logger) {
  ini.Load(path, logger);
  if (!ini.loaded()) FatalExit("cannot load configuration file: " + path);
}

}  // namespace

const std::vector<ConfigKey>& configKeyTable() {
  static const std::vector<ConfigKey> table = buildKeyTable();
  return table;
}

std::string programPath(const std::string& rel) { return GetCurrentDirectory() + rel; }

std::shared_ptr<ILog> startLogger() {
  std::string path = programPath("/conf/vemtar.conf");
  if (!PathExists(path).first) path = programPath("/conf/default.conf");
  int64_t level = 0;
  if (!PathExists(path).first) {
    PrintLine("not exist default.conf path: " + path);
  } else {
    // Read directly: nothing is created and nothing is logged at this point.
    IniValues values;
    int64_t parsed = 0;
    if (!ReadIniFile(path, values) && ParseIniInt(values["loglevel"]["level"], parsed)) level = parsed;
  }
  auto logger = std::make_shared<ILog>();
  int lvl = level > 1000 ? 1000 : (level < -1000 ? -1000 : static_cast<int>(level));
  logger->Init(lvl, kLoggerName);
  logger->Start();
  return logger;
}

bool initConfigItem(IniConf& defaults, IniConf& conf) {
  for (const auto& row : configKeyTable()) {
    std::string sec = row.section, key = row.key;
    if (key == "id" && sec == "mqtt") {
      // The edge client id is never reused: a broker drops the older of two
      // sessions with one id.
      conf.NewItem(sec, key, RandString(kClientIdLength));
    } else if (key == "id" && sec == "mqttgw") {
      if (!conf.HasKey(sec, key) || conf.GetString(sec, key).empty())
        conf.NewItem(sec, key, RandString(kClientIdLength));
    } else if (!conf.HasKey(sec, key)) {
      conf.NewItem(sec, key, defaults.GetString(sec, key));
    }
    if (sec == "vemtar" && key == "identifier") systemCfg.SystemID = conf.GetString(sec, key);
    if (sec == "mqtt" && key == "host") systemCfg.CloudHost = conf.GetString(sec, key);
    if (sec == "mqtt" && key == "port") systemCfg.CloudPort = conf.GetString(sec, key);
  }
  return true;
}

std::pair<std::shared_ptr<IniConf>, Error> loadConfig(const std::shared_ptr<ILog>& logger) {
  // What a save that a kill ended left behind (saved through a link, beside the file it names).
  RemoveStaleTemporaries(programPath("/conf/vemtar.conf"), true);
  auto conf = std::make_shared<IniConf>();
  loadOrStop(*conf, programPath("/conf/vemtar.conf"), logger);
  IniConf defaults;
  loadOrStop(defaults, programPath("/conf/default.conf"), logger);
  initConfigItem(defaults, *conf);
  Error err = conf->SaveTo(programPath("/conf/vemtar.conf"));
  return {conf, err};
}

void loadSysInfo(IniConf& conf, const std::shared_ptr<ILog>& logger) {
  std::string path = conf.GetString("confs", "system");
  IniConf sys;
  loadOrStop(sys, path, logger);
  SysInfo.SystemMac = ToUpper(sys.GetString("system", "systemid"));
  SysInfo.SystemModel = sys.GetString("system", "systemmodel");
}

}  // namespace vemtar
