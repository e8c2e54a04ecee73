#pragma once

#include <cstdint>
#include <memory>

#include "vemtar/service/context.h"

namespace vemtar::test {

// A service context from its parts, for components built by hand in tests.
inline ServiceContext makeContext(std::shared_ptr<IoTServerConf> conf, std::shared_ptr<ILog> logger,
                                  std::shared_ptr<VemtarDispatcher> disp, std::shared_ptr<VemtarDispatcher> dispGw,
                                  int64_t bleChanLen = 0, SystemInfo sys = {}) {
  ServiceContext ctx;
  ctx.conf = std::move(conf);
  ctx.logger = std::move(logger);
  ctx.disp = std::move(disp);
  ctx.dispGw = std::move(dispGw);
  ctx.sys = std::move(sys);
  ctx.bleChanLen = bleChanLen;
  return ctx;
}

}  // namespace vemtar::test
