// Program entry: wires the start-up stages together.

#include <string>
#include <vector>

#include "iutils/common/common.h"
#include "vemtar/config.h"
#include "vemtar/brokers.h"
#include "vemtar/daemon.h"
#include "vemtar/gateway.h"
#include "vemtar/supervise.h"

using namespace vemtar;

int main(int argc, char** argv) {
  LimitHeapRetention();
  // With argc 0 the vector is empty, so the program path becomes "".
  std::vector<std::string> args(argv, argv + argc);
  SetProgramPath(args.empty() ? "" : args[0]);

  PrintLine(kBanner);
  auto logger = startLogger();
  // A failure to save the config is only printed, and start-up goes on with conf.
  auto [conf, saveErr] = loadConfig(logger);
  if (saveErr) PrintLine(saveErr.text);
  loadSysInfo(*conf, logger);

  CmdLine cl = parseCommandLine(args);
  if (cl.daemon) {
    DaemonSettings ds;
    ds.pidFile = conf->GetString("vemtar", "pidfile");
    ds.logFile = conf->GetString("vemtar", "logfile");
    Error err;
    DaemonResult r = daemonStart(ds, args, err);
    if (r == DaemonResult::Failed) {
      logger->Emerg("Unable to run: %v", err);
      // Only reached when the logger does not admit the line: still stop.
      ExitProcess(2, "Unable to run: " + err.text + "\n");
    }
    // Only the process that continues past the daemon step goes on to start the dispatchers and
    // the server.
    if (r == DaemonResult::Parent) ExitProcess(0);
    logger->Info("- - - - - - - - - - - - - - -");
    logger->Info("IoT Server started");
  }

  // Both dispatchers are started after the daemon step, so their bus threads run in the process
  // that keeps going.
  auto disp = startDisparcher(*conf, logger);
  auto dispGw = startGwDisparcher(*conf, logger);

  // Supervision lives as long as the process.
  (new SystemCfgWatch(conf, logger, disp))->Start();

  int64_t bleChanLen = readBleChanLen(*conf, logger);
  // This call never returns, which is why main has no return statement.
  startIoTAPISrv(*conf, logger, disp, dispGw, bleChanLen);
}
