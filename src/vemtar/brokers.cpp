/*
 * Reads one broker section of the configuration into connection settings and builds a dispatcher
 * from it. makeDispatcher reads the section, takes the service identifier from the vemtar section,
 * initialises a new dispatcher, and starts it unless the loopback rule applies and the host is a
 * loopback host. The two public starters differ only in the section they read and in whether that
 * rule applies.
 */
#include "vemtar/brokers.h"

namespace vemtar {

std::shared_ptr<MQTTConf> readMQTTConf(IniConf& conf, const std::string& section) {
  auto c = std::make_shared<MQTTConf>();
  c->Host = conf.GetString(section, "host");
  c->Port = conf.GetInt(section, "port");
  c->Id = conf.GetString(section, "id");
  c->User = conf.GetString(section, "user");
  c->Pass = conf.GetString(section, "pass");
  c->WaitConnect = conf.GetInt(section, "wait_connect");
  c->ConnTimeout = conf.GetInt(section, "conn_timeout");
  c->Keepalive = conf.GetInt(section, "keepalive");
  c->MaxReconnInl = conf.GetInt(section, "maxreconninl");
  c->WriteTimeOut = conf.GetInt(section, "writetimeout");
  c->MsgChannelDepth = conf.GetUint(section, "msgchanneldepth");
  c->ProtoVer = conf.GetUint(section, "protover");
  c->TlsAuth = conf.GetBool(section, "tlsauth");
  c->CertFile = conf.GetString(section, "certfile");
  c->CertKey = conf.GetString(section, "certkey");
  c->CAFile = conf.GetString(section, "cafile");
  c->BufSize = conf.GetInt(section, "bufsize");
  return c;
}

bool isLoopbackHost(const std::string& host) { return host == "127.0.0.1" || host == "localhost"; }

namespace {

std::shared_ptr<VemtarDispatcher> makeDispatcher(IniConf& conf, const std::shared_ptr<ILog>& logger,
                                                 const std::string& section, bool loopbackRule) {
  auto mc = readMQTTConf(conf, section);
  // The identifier always comes from the vemtar section, so both dispatchers get the same one,
  // whichever broker section is read.
  std::string id = conf.GetString("vemtar", "identifier");
  auto disp = std::make_shared<VemtarDispatcher>();
  disp->Init(mc, logger, id);
  if (!(loopbackRule && isLoopbackHost(mc->Host))) disp->Start();
  return disp;
}

}  // namespace

std::shared_ptr<VemtarDispatcher> startDisparcher(IniConf& conf, const std::shared_ptr<ILog>& logger) {
  return makeDispatcher(conf, logger, "mqtt", true);
}

std::shared_ptr<VemtarDispatcher> startGwDisparcher(IniConf& conf, const std::shared_ptr<ILog>& logger) {
  return makeDispatcher(conf, logger, "mqttgw", false);
}

}  // namespace vemtar
