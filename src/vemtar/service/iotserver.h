#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "iutils/common/common.h"
#include "iutils/common/periodic.h"
#include "iutils/json/jsonrec.h"
#include "iutils/log/ilog.h"
#include "vemtar/dispatch/dispatch.h"
#include "vemtar/service/context.h"
#include "vemtar/service/tcp_server.h"

namespace vemtar {

class IApManagement;

// One request line of the TCP listener protocol.
struct IRPC_CMD {
  int64_t CmdKey = 0;
  std::string CmdValue;
};
VEMTAR_JSON_RECORD(IRPC_CMD, CmdKey, CmdValue)

// The JSON text carried in `CmdValue` of a send-to-Zigbee request.
struct ZigbeeCmd {
  std::string Mac;
  int64_t DataType = 0;
  std::string Data;
};
VEMTAR_JSON_RECORD(ZigbeeCmd, Mac, DataType, Data)

// The JSON text carried in `CmdValue` of a send-to-station request.
struct WIoTCmd {
  std::string Mac;
  std::string Proto;
  int64_t Port = 0;
  std::string Data;
};
VEMTAR_JSON_RECORD(WIoTCmd, Mac, Proto, Port, Data)

// One listener: a client registered under one key of one table, with the texts
// waiting to be pushed to it (oldest first).
struct tcpListeners {
  std::shared_ptr<TcpClient> Cient;
  std::deque<std::string> Data;
  bool overflowWarned = false;  // the full queue was reported; cleared once it drains
  uint64_t id = 0;              // this registration, unlike any other (a later one of the same client and key)
};

// Where device commands from TCP clients go: the AP manager, which looks the
// device up and publishes towards its uplink AP. Its errors are its own to log.
class IApCommandRouter {
 public:
  virtual ~IApCommandRouter() = default;
  virtual Error SendCmd2Zigbee(const std::string& devMac, int64_t datatype, const std::string& data) = 0;
  virtual Error SendCmd2Wiot(const std::string& devMac, const std::string& proto, int64_t port,
                             const std::string& data) = 0;
};

// Names the four listener tables for callers outside (tests).
enum class ListenerTable { Zigbee, Ble, BleBest, Wiot };

struct ListenerSnapshot {
  std::shared_ptr<TcpClient> client;
  size_t queued = 0;
};

// The top object of the gateway core and the subscriber server. Init and Start
// run on the start-up thread; Start ends in the TCP accept loop. Afterwards the
// connection reader threads (requests, clean-up), the push thread, the gateway
// bus's receive thread and the BLE best-AP thread come in. One mutex guards the
// four listener tables and every queue in them; nothing else is done under it.
// The push thread owns the clients' pending output and never waits for one.
class IoTServer : public IListenerSink {
 public:
  IoTServer() = default;
  // Ends the push thread and the AP manager with its threads while the tables
  // they hand texts to still exist.
  ~IoTServer() override;
  IoTServer(const IoTServer&) = delete;
  IoTServer& operator=(const IoTServer&) = delete;

  static constexpr size_t kListenerQueueCap = 1024;
  static constexpr std::chrono::milliseconds kPushPeriod{200};

  // Stores the collaborators and creates the listener tables; a missing
  // configuration, logger or edge dispatcher ends the process.
  void Init(const ServiceContext& ctx);
  // Starts the push thread, then runs the TCP server's accept loop on this
  // thread: does not return once the server runs.
  void Start();

  // Where codes 9 and 11 go: the AP manager made by Init, unless replaced
  // (tests). Set before Start.
  void SetApCommandRouter(std::shared_ptr<IApCommandRouter> router);

  // Producers: queue data for every listener registered under exactly mac.
  void IPublishBleBestData(const std::string& mac, const std::string& data) override;
  void IPublishZigbeeData(const std::string& mac, const std::string& data) override;
  void IPublishWiotData(const std::string& mac, const std::string& data) override;

  // Decode an inner command and hand it to the AP manager.
  void ISendCommand2Zigbee(const std::string& text);
  void ISendCommand2Wiot(const std::string& text);

  // The capacity of each BLE device's sample queue.
  int64_t blechannelLen() const { return blechannelLen_; }
  int status() const { return status_.load(); }
  // The AP manager; made by Init.
  IApManagement* apManagement() const { return apmgmt_.get(); }

  // One tick of the push thread. Output left over from earlier ticks moves on
  // first; then every client without any left gets at most one text per
  // listener, tables in the order Zigbee, BLE, best BLE, Wi-Fi IoT, written
  // after the lock is released. No write waits: what a client does not take at
  // once stays pending, and a client whose pending output has not moved for the
  // write time-out is closed. A client is handed nothing more once its output
  // is pending, from that write on: texts already taken for it go back to the
  // front of their queues. So a client holds at most one text that its socket
  // did not take; the rest waits in its (bounded) listener queues.
  void PushPass();

  // Test hooks. The period applies to a push thread started afterwards.
  void SetPushPeriodForTest(std::chrono::milliseconds period) { pushPeriod_ = period; }
  // The TCP server's bound port; 0 until it listens.
  int TcpPortForTest() const;
  std::vector<ListenerSnapshot> ListenersForTest(ListenerTable table, const std::string& key) const;
  size_t KeyCountForTest(ListenerTable table) const;

 private:
  using ListenerMap = std::unordered_map<std::string, std::vector<tcpListeners>>;
  struct Overflow {
    std::string client;
    std::string key;
  };
  // A text taken from a listener's queue for one pass.
  struct Taken {
    std::shared_ptr<TcpClient> client;
    std::string key;
    uint64_t listener = 0;
    std::string text;
  };

  void onNewConnection(const std::shared_ptr<TcpClient>& client);
  void onNewMessage(const std::shared_ptr<TcpClient>& client, const std::string& line);
  void onClientClose(const std::shared_ptr<TcpClient>& client, const Error& err);

  void addListener(ListenerMap& table, const std::string& key, const std::shared_ptr<TcpClient>& client);
  void delListener(ListenerMap& table, const std::string& key, const std::shared_ptr<TcpClient>& client);
  // Appends data to every listener of key; returns how many there were. Needs listenersMu_.
  size_t appendLocked(ListenerMap& table, const std::string& key, const std::string& data,
                      std::vector<Overflow>& overflows);
  // A listener's full queue is to drop its oldest text: notes the first such drop until it drains.
  static void noteOverflow(tcpListeners& l, const std::string& key, std::vector<Overflow>& overflows);
  void warnOverflows(const std::vector<Overflow>& overflows);
  using ClientSet = std::set<std::shared_ptr<TcpClient>>;
  // Moves pending output on; clients that still have some after it go into busy.
  void flushPending(ClientSet& busy);
  // Hands every listener of table whose client is not busy its oldest text.
  // Clients left with pending output, or closed, by a write go into busy.
  void publishMessage(ListenerMap& table, ClientSet& busy);
  // Puts texts taken for clients that became busy back where they were taken,
  // unless their listener is gone.
  void requeue(ListenerMap& table, std::vector<Taken>& back);
  void PublishDaemon();
  ListenerMap& tableFor(ListenerTable table);
  const ListenerMap& tableFor(ListenerTable table) const;
  std::shared_ptr<IApCommandRouter> router() const;

  ServiceContext ctx_;
  std::shared_ptr<IoTServerConf> conf_;
  std::shared_ptr<ILog> logger_;
  std::shared_ptr<VemtarDispatcher> disp_;
  std::shared_ptr<VemtarDispatcher> dispGw_;
  std::shared_ptr<IApManagement> apmgmt_;  // owned; shared only with router_
  int64_t blechannelLen_ = 0;
  std::atomic<int> status_{ISTATUS_STOPED};
  std::chrono::milliseconds pushPeriod_ = kPushPeriod;

  mutable std::mutex listenersMu_;  // guards the four tables, their lists and queues, and lastListenerId_
  ListenerMap zigbee_listeners;
  ListenerMap ble_listeners;
  ListenerMap ble_best_listeners;
  ListenerMap wiot_listeners;
  uint64_t lastListenerId_ = 0;

  mutable std::mutex routerMu_;  // guards router_ (copied out before a call)
  std::shared_ptr<IApCommandRouter> router_;

  std::unique_ptr<PeriodicRunner> pushRunner_;  // made by Start
  // Push thread only (or a test's PushPass while the thread is parked): the
  // clients with output pending.
  ClientSet pendingClients_;

  mutable std::mutex serverMu_;  // guards tcpServer_ (set by Start, read by tests)
  std::shared_ptr<TcpServer> tcpServer_;
};

}  // namespace vemtar
