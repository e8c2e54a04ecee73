#include "vemtar/gateway.h"

#include "iutils/common/fileio.h"
#include "vemtar/config.h"
#include "vemtar/define/define.h"
#include "vemtar/service/iotserver.h"

namespace vemtar {

int64_t readBleChanLen(IniConf& conf, const std::shared_ptr<ILog>& logger) {
  int64_t len = conf.GetInt("blechan", "length");
  // A queue cannot have a negative capacity: treated like an unset length.
  if (len <= 0) {
    logger->Error("failed to get blechan len, set default len=%v", kDefaultBleChanLen);
    len = kDefaultBleChanLen;
  }
  logger->Debug("######bleMsgChan len=%v", len);
  return len;
}

void startIoTAPISrv(IniConf& conf, std::shared_ptr<ILog> logger, std::shared_ptr<VemtarDispatcher> disp,
                    std::shared_ptr<VemtarDispatcher> dispGw, int64_t bleChanLen) {
  auto sc = std::make_shared<IoTServerConf>();
  sc->Bind = conf.GetString("vemtar", "bind");
  sc->Port = conf.GetString("vemtar", "port");
  sc->ApLife = conf.GetInt("vemtar", "aplife");
  sc->ZigbeeDevLife = conf.GetInt("vemtar", "zigbeedevlife");
  sc->ZigbeeProbeInterval = conf.GetInt("vemtar", "zigbeeprobeinterval");
  sc->MaxSubscriber = conf.GetInt("vemtar", "maxsubscriber");

  // Lives as long as the process.
  ServiceContext ctx;
  ctx.conf = sc;
  ctx.logger = logger;
  ctx.disp = std::move(disp);
  ctx.dispGw = std::move(dispGw);
  ctx.sys = SysInfo;
  ctx.bleChanLen = bleChanLen;
  // A kill in the middle of a replace of a state file leaves its temporary
  // file behind, which nothing else would ever remove.
  for (const char* file : {kBleClientFile, kZigbeeClientFile, kZigbeeLocalClientFile}) RemoveStaleTemporaries(file);
  auto* server = new IoTServer();
  server->Init(ctx);
  logger->Info("IoT Server starting...");
  server->Start();
  // Start returns only when the listener could not serve; the server has reported why.
  ExitProcess(1);
}

}  // namespace vemtar
