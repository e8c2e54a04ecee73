/*
 * Runs the subscriber side of the gateway. Init builds the AP manager and makes it the command
 * router; Start starts the push thread and the AP manager, then blocks in the TCP server.
 * Connection reader threads turn request lines into listener registrations in four tables keyed by
 * device MAC, or into device commands handed to the router. Producers append texts to the matching
 * listeners' bounded queues under listenersMu_. The push thread takes one text per listener per
 * pass and writes it outside the lock, while pendingClients_ holds clients whose socket did not
 * take a whole write so later passes flush them first.
 */
#include "vemtar/service/iotserver.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <thread>
#include <utility>

#include "vemtar/service/lifecycle.h"
#include "vemtar/define/define.h"
#include "vemtar/service/mgmtedap.h"

namespace vemtar {

IoTServer::~IoTServer() {
  // The push thread stops before anything else is released, so no pass walks the tables or
  // pendingClients_ while the rest is torn down.
  if (pushRunner_) pushRunner_->Stop();
  // The router may be the AP manager: both references go, so that its threads
  // (the device managers' passes hand texts to the tables) end here.
  SetApCommandRouter(nullptr);
  apmgmt_.reset();
}

void IoTServer::Init(const ServiceContext& ctx) {
  int st = status_.load();
  // A second Init keeps everything from the first, because the AP manager and its threads may
  // already be using the stored collaborators.
  if (st == ISTATUS_INITIALIZED || st == ISTATUS_RUNING) {
    logger_->Info("iot serveice has been initialzed!");
    return;
  }
  // Unlike the device managers, this check does not require the gateway dispatcher.
  if (!ctx.conf || !ctx.logger || !ctx.disp) FatalExit("config, dispatcher and logger must be set");
  ctx_ = ctx;
  blechannelLen_ = ctx.bleChanLen;
  {
    // Emptied under listenersMu_, so Init starts from no registrations.
    std::lock_guard lk(listenersMu_);
    zigbee_listeners.clear();
    ble_listeners.clear();
    ble_best_listeners.clear();
    wiot_listeners.clear();
  }
  disp_ = ctx.disp;
  dispGw_ = ctx.dispGw;
  conf_ = ctx.conf;
  logger_ = ctx.logger;
  // The AP manager brings up the Zigbee, Wi-Fi IoT and BLE managers, so
  // producers may call this server from then on.
  apmgmt_ = std::make_shared<IApManagement>();
  // The server is passed as the listener sink, so the device managers created inside can call the
  // IPublish methods from here on.
  apmgmt_->Init(ctx_, this);
  // The router holds a second reference to the AP manager; the destructor clears both references.
  SetApCommandRouter(apmgmt_);
  status_.store(ISTATUS_INITIALIZED);
}

void IoTServer::SetApCommandRouter(std::shared_ptr<IApCommandRouter> router) {
  std::lock_guard lk(routerMu_);
  router_ = std::move(router);
}

std::shared_ptr<IApCommandRouter> IoTServer::router() const {
  std::lock_guard lk(routerMu_);
  return router_;
}

void IoTServer::Start() {
  // A second Start only logs and returns; Start before Init ends the process.
  if (!BeginStart(status_, logger_, "iot service does not initialized!")) return;

  // The push thread starts before any client can register, and until then each pass finds empty
  // tables.
  PublishDaemon();
  // Edge subscriptions, AP ageing and the device managers, before the TCP server opens.
  apmgmt_->Start();
  status_.store(ISTATUS_RUNING);

  std::string address = conf_->Bind + ":" + conf_->Port;
  auto server = NewTcpServer(address);
  // The callbacks are set before Listen, since clients can connect as soon as it runs.
  server->OnNewClient([this](const std::shared_ptr<TcpClient>& c) { onNewConnection(c); });
  server->OnNewMessage([this](const std::shared_ptr<TcpClient>& c, const std::string& line) { onNewMessage(c, line); });
  server->OnClientConnectionClosed(
      [this](const std::shared_ptr<TcpClient>& c, const Error& err) { onClientClose(c, err); });
  server->SetLogger(logger_);
  {
    // Stored under serverMu_ because tests read the port from another thread while this one blocks
    // in Listen.
    std::lock_guard lk(serverMu_);
    tcpServer_ = server;
  }
  logger_->Info("iot service will be running(%v)!", address);
  // Runs the accept loop, so Start does not return while the server runs.
  server->Listen();
}

int IoTServer::TcpPortForTest() const {
  std::lock_guard lk(serverMu_);
  return tcpServer_ ? tcpServer_->Port() : 0;
}

// ------------------------------------------------------------ TCP callbacks

void IoTServer::onNewConnection(const std::shared_ptr<TcpClient>& client) {
  logger_->Debug("new connection: %s", client->RemoteAddr());
}

void IoTServer::onNewMessage(const std::shared_ptr<TcpClient>& client, const std::string& line) {
  // The line end is framing, not part of what the client said: logged with it,
  // every request line would leave a blank line behind it.
  std::string_view said(line);
  // Strips "\n" and then "\r", so both "{...}\n" and "{...}\r\n" log as "{...}"; the decoder still
  // gets the whole line.
  if (said.ends_with('\n')) said.remove_suffix(1);
  if (said.ends_with('\r')) said.remove_suffix(1);
  IRPC_CMD cmd;
  // A non-empty result is the decoder's error text, and the line is dropped without a reply.
  if (!json::Decode(line, cmd).empty()) {
    logger_->Error("invalid command received: %v", said);
    return;
  }
  logger_->Debug("command received: %v", said);
  // CmdValue is the device MAC for the register and unregister codes, and an inner JSON command
  // for the two send codes.
  switch (cmd.CmdKey) {
    case IOT_REG_ZIGBEE_LISTENER: addListener(zigbee_listeners, cmd.CmdValue, client); break;
    case IOT_UNREG_ZIGBEE_LISTENER: delListener(zigbee_listeners, cmd.CmdValue, client); break;
    case IOT_REG_BLE_LISTENER: addListener(ble_listeners, cmd.CmdValue, client); break;
    case IOT_UNREG_BLE_LISTENER: delListener(ble_listeners, cmd.CmdValue, client); break;
    case IOT_REG_BLE_BEST_LISTENER: addListener(ble_best_listeners, cmd.CmdValue, client); break;
    case IOT_UNREG_BLE_BEST_LISTENER: delListener(ble_best_listeners, cmd.CmdValue, client); break;
    case IOT_REG_WIOT_LISTENER: addListener(wiot_listeners, cmd.CmdValue, client); break;
    case IOT_UNREG_WIOT_LISTENER: delListener(wiot_listeners, cmd.CmdValue, client); break;
    case IOT_SEND_ZIGBEE_DATA: ISendCommand2Zigbee(cmd.CmdValue); break;
    case IOT_SEND_WIOT_DATA: ISendCommand2Wiot(cmd.CmdValue); break;
    default: break;  // IOT_SEND_BLE_DATA and unknown codes do nothing
  }
}

void IoTServer::onClientClose(const std::shared_ptr<TcpClient>& client, const Error&) {
  // Runs on a reader thread whenever a connection closes, including one closed by a failed push
  // write, and takes the lock itself.
  std::lock_guard lk(listenersMu_);
  // A client may be registered under many keys of each table, and every one of its registrations
  // is removed.
  for (ListenerMap* table : {&zigbee_listeners, &ble_listeners, &ble_best_listeners, &wiot_listeners}) {
    for (auto it = table->begin(); it != table->end();) {
      auto& list = it->second;
      std::erase_if(list, [&](const tcpListeners& l) { return l.Cient == client; });
      // Drop emptied keys so keys that clients once named do not pile up.
      it = list.empty() ? table->erase(it) : std::next(it);
    }
  }
}

void IoTServer::addListener(ListenerMap& table, const std::string& key, const std::shared_ptr<TcpClient>& client) {
  std::lock_guard lk(listenersMu_);
  // operator[] creates the key's list on the first registration under it.
  auto& list = table[key];
  // A client registers only once per key, so a repeated request leaves its queue and id as they
  // are.
  for (const auto& l : list)
    if (l.Cient == client) return;
  // Each registration gets a fresh id. This lets requeue tell a later registration of the same
  // client and key from the one a text was taken from.
  list.push_back(tcpListeners{client, {}, false, ++lastListenerId_});
}

void IoTServer::delListener(ListenerMap& table, const std::string& key, const std::shared_ptr<TcpClient>& client) {
  std::lock_guard lk(listenersMu_);
  auto it = table.find(key);
  if (it == table.end()) return;
  std::erase_if(it->second, [&](const tcpListeners& l) { return l.Cient == client; });
  // Drops the key once its last listener goes, in the same way onClientClose does.
  if (it->second.empty()) table.erase(it);
}

// ------------------------------------------------------------ producers

size_t IoTServer::appendLocked(ListenerMap& table, const std::string& key, const std::string& data,
                               std::vector<Overflow>& overflows) {
  auto it = table.find(key);
  // With no listener under exactly this key, the text is not kept. Keys match byte for byte, so
  // case must agree with the client's registration.
  if (it == table.end()) return 0;
  for (auto& l : it->second) {
    // A listener that cannot keep up loses its oldest texts rather than grow without bound.
    if (l.Data.size() >= kListenerQueueCap) {
      l.Data.pop_front();
      noteOverflow(l, key, overflows);
    }
    l.Data.push_back(data);
  }
  // The listener count is used only for the per-listener debug lines in IPublishBleBestData.
  return it->second.size();
}

void IoTServer::noteOverflow(tcpListeners& l, const std::string& key, std::vector<Overflow>& overflows) {
  // Only the first drop since the queue last drained is reported, so a stuck listener gives one
  // warning rather than one per text.
  if (l.overflowWarned) return;
  l.overflowWarned = true;
  // Only strings are kept here, because the warning is logged after the lock is released.
  overflows.push_back({l.Cient->RemoteAddr(), key});
}

void IoTServer::warnOverflows(const std::vector<Overflow>& overflows) {
  for (const auto& o : overflows)
    logger_->Warning("push queue of listener %v for %v is full (%v texts), dropping the oldest", o.client, o.key,
                     kListenerQueueCap);
}

void IoTServer::IPublishBleBestData(const std::string& mac, const std::string& data) {
  std::vector<Overflow> overflows;
  size_t n;
  {
    std::lock_guard lk(listenersMu_);
    n = appendLocked(ble_best_listeners, mac, data, overflows);
  }
  // Logged after the lock is released, with one debug line per listener the text went to.
  for (size_t i = 0; i < n; ++i) logger_->Debug("mac:%v, send best data: %v", mac, data);
  warnOverflows(overflows);
}

void IoTServer::IPublishZigbeeData(const std::string& mac, const std::string& data) {
  std::vector<Overflow> overflows;
  {
    std::lock_guard lk(listenersMu_);
    appendLocked(zigbee_listeners, mac, data, overflows);
  }
  warnOverflows(overflows);
}

void IoTServer::IPublishWiotData(const std::string& mac, const std::string& data) {
  std::vector<Overflow> overflows;
  {
    std::lock_guard lk(listenersMu_);
    appendLocked(wiot_listeners, mac, data, overflows);
  }
  warnOverflows(overflows);
}

// ------------------------------------------------------------ device commands

void IoTServer::ISendCommand2Zigbee(const std::string& text) {
  logger_->Debug("vemtar send cmd to zigebee devices:%v", text);
  ZigbeeCmd cmd;
  if (!json::Decode(text, cmd).empty()) {
    logger_->Error("invalid command: %v", text);
    return;
  }
  auto r = router();
  if (!r) {
    logger_->Error("no ap manager to send the zigbee command to: %v", text);
    return;
  }
  try {
    (void)r->SendCmd2Zigbee(cmd.Mac, cmd.DataType, cmd.Data);
  } catch (const std::exception& e) {
    logger_->Error("send cmd to zigbee device %v failed: %v", cmd.Mac, e.what());
  }
}

void IoTServer::ISendCommand2Wiot(const std::string& text) {
  logger_->Debug("vemtar send cmd to wiot devices:%v", text);
  WIoTCmd cmd;
  if (!json::Decode(text, cmd).empty()) {
    logger_->Debug("invalid command:%v", text);
    return;
  }
  auto r = router();
  if (!r) {
    logger_->Error("no ap manager to send the wiot command to: %v", text);
    return;
  }
  try {
    (void)r->SendCmd2Wiot(cmd.Mac, cmd.Proto, cmd.Port, cmd.Data);
  } catch (const std::exception& e) {
    logger_->Error("send cmd to wiot device %v failed: %v", cmd.Mac, e.what());
  }
}

// ------------------------------------------------------------ push thread

void IoTServer::flushPending(ClientSet& busy) {
  // pendingClients_ is touched only by the push thread, so it needs no lock.
  for (auto it = pendingClients_.begin(); it != pendingClients_.end();) {
    const auto& client = *it;
    // A failed write has closed the connection and cleaned the tables up.
    if (client->Flush() || client->PendingBytes() == 0) {
      it = pendingClients_.erase(it);
      continue;
    }
    // Still pending, so the client gets nothing new in this pass.
    busy.insert(client);
    ++it;
  }
}

void IoTServer::publishMessage(ListenerMap& table, ClientSet& busy) {
  std::vector<Taken> taken;
  {
    std::lock_guard lk(listenersMu_);
    for (auto& [key, list] : table) {
      for (auto& l : list) {
        // Busy clients are skipped, so a client that failed or still has output pending gets no
        // new text.
        if (l.Data.empty() || busy.count(l.Cient)) continue;
        // The text leaves the queue under the lock, so producers can keep appending while the
        // write happens outside it.
        taken.push_back({l.Cient, key, l.id, std::move(l.Data.front())});
        l.Data.pop_front();
        // An emptied queue re-arms the listener's overflow warning.
        if (l.Data.empty()) l.overflowWarned = false;
      }
    }
  }
  // A failed write closes the connection; the TCP layer's close callback then
  // cleans the tables up, taking the lock by itself.
  std::vector<Taken> back;
  for (auto& t : taken) {
    // A client can have several listeners in one table. Once an earlier write leaves it busy, its
    // remaining taken texts go back instead of being written.
    if (busy.count(t.client)) {
      back.push_back(std::move(t));
      continue;
    }
    // Noted first: output left pending must be flushed (and timed) by later passes.
    pendingClients_.insert(t.client);
    bool failed = bool(t.client->Push(t.text));
    // Example: a client has two listeners and its socket takes only part of the first text. The
    // client goes busy here, and its second text is requeued.
    if (failed || t.client->PendingBytes() > 0) busy.insert(t.client);
    // A failed client leaves the set because its connection is closed, and a fully written one has
    // nothing to flush. A partial write stays for flushPending.
    if (failed || t.client->PendingBytes() == 0) pendingClients_.erase(t.client);
  }
  if (!back.empty()) requeue(table, back);
}

void IoTServer::requeue(ListenerMap& table, std::vector<Taken>& back) {
  std::vector<Overflow> overflows;
  {
    std::lock_guard lk(listenersMu_);
    for (auto& t : back) {
      auto it = table.find(t.key);
      // The key is gone when the client closed or unregistered after the take, and the text is
      // then dropped.
      if (it == table.end()) continue;
      for (auto& l : it->second) {
        // Matched by id rather than by client, so a registration made after the take does not
        // receive the old text.
        if (l.id != t.listener) continue;
        // Taken before everything queued since: the oldest, so the one a full queue drops.
        if (l.Data.size() < kListenerQueueCap)
          l.Data.push_front(std::move(t.text));
        else
          noteOverflow(l, t.key, overflows);
        break;
      }
    }
  }
  warnOverflows(overflows);
}

void IoTServer::PushPass() {
  // busy starts empty each pass and carries across all four tables, so a client that turns busy in
  // one table gets nothing from the later ones.
  ClientSet busy;
  flushPending(busy);
  publishMessage(zigbee_listeners, busy);
  publishMessage(ble_listeners, busy);
  publishMessage(ble_best_listeners, busy);
  publishMessage(wiot_listeners, busy);
}

void IoTServer::PublishDaemon() {
  PrintLine("###### start data publish process");
  // The runner calls PushPass every pushPeriod_, which is 200 ms unless a test set another period.
  pushRunner_ = std::make_unique<PeriodicRunner>("data publish", pushPeriod_, [this] { PushPass(); }, logger_);
  pushRunner_->Start();
}

// ------------------------------------------------------------ test hooks

IoTServer::ListenerMap& IoTServer::tableFor(ListenerTable table) {
  switch (table) {
    case ListenerTable::Zigbee: return zigbee_listeners;
    case ListenerTable::Ble: return ble_listeners;
    case ListenerTable::BleBest: return ble_best_listeners;
    // ListenerTable::Wiot leaves the switch and reaches the final return.
    case ListenerTable::Wiot: break;
  }
  return wiot_listeners;
}

const IoTServer::ListenerMap& IoTServer::tableFor(ListenerTable table) const {
  // The const overload reuses the non-const one, and callers only read through the result.
  return const_cast<IoTServer*>(this)->tableFor(table);
}

std::vector<ListenerSnapshot> IoTServer::ListenersForTest(ListenerTable table, const std::string& key) const {
  std::lock_guard lk(listenersMu_);
  std::vector<ListenerSnapshot> out;
  const auto& t = tableFor(table);
  auto it = t.find(key);
  if (it == t.end()) return out;
  for (const auto& l : it->second) out.push_back({l.Cient, l.Data.size()});
  return out;
}

size_t IoTServer::KeyCountForTest(ListenerTable table) const {
  std::lock_guard lk(listenersMu_);
  return tableFor(table).size();
}

}  // namespace vemtar
