#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "iutils/common/bqueue.h"
#include "iutils/msgbus/bytebudget.h"
#include "iutils/log/ilog.h"

namespace mqtt {
class async_client;
class connect_options;
class token;
}  // namespace mqtt

namespace vemtar {

class PublishWindow;

// Settings of one broker connection; filled from the configuration at start.
// The bus keeps the record it is given for its whole life and never writes it.
struct MQTTConf {
  std::string Host;
  int64_t Port = 0;
  std::string Id;
  std::string User;  // sent only when not empty
  std::string Pass;  // sent only together with a user name
  int64_t WaitConnect = 0;   // s: how long one connect attempt is awaited
  int64_t ConnTimeout = 0;   // s: 0 means no limit
  int64_t Keepalive = 0;     // s: 0 means no pings
  int64_t MaxReconnInl = 0;  // s: upper bound of the reconnect back-off
  int64_t WriteTimeOut = 0;  // s: not supported by the client library, ignored
  uint64_t MsgChannelDepth = 0;  // not supported by the client library, ignored
  uint64_t ProtoVer = 0;
  bool TlsAuth = false;
  std::string CertFile;
  std::string CertKey;
  std::string CAFile;
  int64_t BufSize = 0;  // must not be negative; the receive queue is bounded by kBacklogBytes instead
};

// A message handler: (topic, payload).
using MQTTMsgProc = std::function<void(const std::string& topic, const std::string& content)>;

constexpr uint8_t QosAtMostOnce = 0;
constexpr uint8_t QosAtLeastOnce = 1;
constexpr uint8_t QosExactlyOnce = 2;
constexpr uint8_t qosFirstInvalid = 3;

// One subscription: an exact topic (no wildcards) and its handler.
struct MQTTBusElemt {
  std::string Topic;
  uint8_t MQoS = QosAtMostOnce;
  MQTTMsgProc Proc;
};

using TravselCall = std::function<void(const MQTTBusElemt& elem)>;

// The subscription list of one bus: elements in the order they were added, no two
// with the same topic. Every operation holds the list's mutex from start to end;
// Travsel holds it while its callback runs, so the callback must not call back
// into the list.
class Queue {
 public:
  // Appends elem unless an element with the same topic is there already; that one
  // stays, handler included. True when elem was appended.
  bool PushBack(const MQTTBusElemt& elem);
  // A copy of the element whose topic equals topic byte for byte (case counts,
  // nothing trimmed, no wildcard matching), or none.
  std::optional<MQTTBusElemt> FindElemt(const std::string& topic) const;
  // Removes and returns the element with elem's topic, or none.
  std::optional<MQTTBusElemt> Remove(const MQTTBusElemt& elem);
  // Calls call for every element in list order.
  void Travsel(const TravselCall& call) const;
  size_t Size() const;

 private:
  mutable std::mutex m_;  // guards l_
  std::vector<MQTTBusElemt> l_;
};

// One received message as the receive thread hands it to a handler.
struct MQTTRecvMsg {
  std::string topic;
  std::string payload;
};

// One publication on its way to the client library.
struct MQTTSendMsg {
  std::string topic;
  std::string payload;
  uint8_t qos = QosAtMostOnce;
  uint64_t epoch = 0;  // the connection it was made on (see MQTTBus::link_)
};

// One connection to one MQTT broker: a subscription list that is sent again on
// every connect, a receive thread that runs the handler of each message's exact
// topic, and publications that are not awaited.
//
// Threads: any thread calls Subscribe, Unsubscribe and Publish after Init; Start
// creates the connection thread (the first connection, then a new client and
// the reconnect after every loss), the receive thread, which runs every handler of
// this bus one after the other in arrival order, the send thread, and the
// subscription thread, which sends subscribe and unsubscribe requests.
// The client library calls the on-connect pass and the message hand-over on
// threads of its own, shared by every bus of the process; neither ever waits
// for this bus's threads, so a slow handler holds up only its own bus.
// The service never stops or destroys a bus; Stop and the destructor exist for
// owners that end before the process (tests).
//
// Nothing made on one connection goes out on the next: after a loss, what
// waits in the outbox is dropped, and the client, with everything it still
// holds, is replaced by a new one before the bus reconnects.
class MQTTBus {
 public:
  // Received messages waiting for the receive thread may take this much memory
  // (topics, payloads and a fixed cost per message); beyond it new messages are
  // dropped, counted and reported with a Warning.
  static constexpr size_t kBacklogBytes = 64u << 20;
  // Publications waiting for the send thread or held by the client library may
  // take as much (topics, payloads and the same fixed cost); beyond it new ones
  // are dropped and counted.
  static constexpr size_t kOutboxBytes = 64u << 20;
  // Lost publications (outbox full, made while not connected, lost with the
  // connection, refused or failed in the client library) and dropped received
  // messages are each reported in one Warning at most this often.
  static constexpr std::chrono::seconds kDropReportEvery{60};
  // A publication whose end the client library has not reported in this time
  // means the connection is stuck: the bus drops it and reconnects.
  static constexpr std::chrono::seconds kPublishCompletionLimit{30};

  MQTTBus();
  // Stops the bus (see Stop) before anything its threads use goes away.
  ~MQTTBus();
  MQTTBus(const MQTTBus&) = delete;
  MQTTBus& operator=(const MQTTBus&) = delete;

  // A missing logger: the bus makes its own. A missing conf ends the process.
  void Init(std::shared_ptr<MQTTConf> conf, std::shared_ptr<ILog> logger);
  // Creates the client and its threads; returns at once, without waiting for a
  // connection. Unreadable TLS files end the process.
  void Start();
  // Records elem (the first handler of a topic stays) and asks the broker for it.
  // Does nothing before Start.
  void Subscribe(const MQTTBusElemt& elem);
  // Drops the topics from the list and asks the broker to forget them.
  // Does nothing before Start.
  void Unsubscribe(const std::vector<std::string>& topics);
  // Not retained, not awaited; lost, and counted, when the broker is not
  // connected, the outbox is full, or the connection is lost before it went
  // out. A content handed over as an rvalue is not copied on the caller's thread.
  void Publish(const std::string& topic, uint8_t qos, std::string content);
  std::shared_ptr<MQTTConf> GetConf() const;
  // Ends the bus for good: no handler runs after it returns (one that is running
  // is waited for), the threads are joined and the connection is closed. Later
  // publications are lost. Not to be called from a handler of this bus. An owner
  // whose handlers use other components, other buses included, stops the bus
  // before it destroys them.
  void Stop();

  int status() const { return status_.load(); }
  // True from the on-connect pass of a connection until its loss: while it
  // holds, publications go out.
  bool IsConnected() const;
  // Replaces kBacklogBytes, so that a test can fill the backlog.
  void setBacklogLimitForTest(size_t bytes) { backlog_.limit = bytes; }
  // Messages waiting in the backlog, and messages dropped so far.
  std::pair<size_t, uint64_t> backlogForTest() const {
    return {mqttRecvChan_ ? mqttRecvChan_->size() : 0, dropped_.load()};
  }
  // Replace kOutboxBytes, kDropReportEvery and kPublishCompletionLimit.
  void setOutboxLimitForTest(size_t bytes) { outboxBudget_.limit = bytes; }
  void setSendTimingForTest(std::chrono::milliseconds reportEvery, std::chrono::milliseconds completionLimit) {
    reportEvery_ = reportEvery;
    completionLimit_ = completionLimit;
  }
  // Called by the send thread with each publication before it is handed on, so
  // that a test can make it fail. Set before Start.
  void setSendHookForTest(std::function<void(const MQTTSendMsg&)> hook) { sendHook_ = std::move(hook); }
  // Bytes of the publications waiting or held by the client library, and
  // publications lost so far.
  std::pair<size_t, uint64_t> outboxForTest() const;
  // Publications the client library reported as sent.
  uint64_t sentForTest() const;
  // Items in the store of the current client (0 while it is replaced), and
  // stores of all clients alive in the process.
  std::pair<size_t, size_t> storeForTest() const;
  // Tokens the current client's hold keeps (0 while it is replaced).
  size_t tokensForTest() const;

 private:
  struct CallbackGate;
  struct ClientBox;
  enum class GiveUp { Replaced, GotThrough, Stopping };
  class SendBatch;
  // The latest subscribe or unsubscribe request for one topic.
  struct SubRequest {
    bool subscribe = true;
    uint8_t qos = QosAtMostOnce;
  };
  // A Warning on a count that grows, written at most once per interval.
  struct DropReport {
    uint64_t reported = 0;
    std::optional<std::chrono::steady_clock::time_point> last;
    // True when a Warning on total is due now (since: the count it adds);
    // it then counts as written.
    bool due(uint64_t total, std::chrono::milliseconds every, uint64_t& since);
  };

  void defaultTravselCall(const MQTTBusElemt& elem);
  void onConnect();
  void subscribedTopicProc(MQTTRecvMsg msg);
  void topicProc();
  void dispatchMsg(const MQTTRecvMsg& msg);
  void sendProc();
  // Hands the first publication of the batch to the client library once it has
  // room, or drops it when its connection is gone; false when the bus stops
  // meanwhile (the publication stays in the batch).
  bool sendFront(SendBatch& batch);
  void reportDrops();
  // Send thread only: the Warning on lost publications, when one is due.
  void reportSendDrops();
  // Send thread only: a publication of the current connection that the
  // library has not reported in completionLimit_ ends the connection.
  void checkStall();
  // Publications lost so far, in all and by reason.
  uint64_t lostSoFar(uint64_t& offline, uint64_t& full, uint64_t& withConnection, uint64_t& refused) const;

  // The connection: link_ holds the number of the current connection (its
  // epoch) shifted left by one, and in bit 0 whether it is up. Publications
  // are tagged with the epoch they were made in; a loss moves to the next
  // epoch, so whatever was made before it is recognised and dropped.
  uint64_t epoch() const { return link_.load() >> 1; }
  // Ends connection epoch e if it is still up: publications of e are lost from
  // now on, and the connection thread replaces the client and reconnects.
  // True for the one caller that ended it.
  bool endEpoch(uint64_t e);
  // A new client for epoch e, its callbacks bound to e: those of a replaced
  // client never reach the bus's state.
  std::shared_ptr<ClientBox> makeClient(uint64_t e);
  // The current client, or none while it is being replaced.
  std::shared_ptr<ClientBox> client() const;
  void connectLoop(std::string url);
  // After a loss: destroys the client (the library then drops and fails what it
  // still held), counts what it never reported and, after the first pause of
  // the back-off, makes a new one; false when the bus stops meanwhile.
  bool replaceClient();
  // Whether the last connect asked for on the current client is still under way.
  bool attemptUnderWay() const;
  // Gives up the attempt under way while connection epoch e is down, with its
  // client: a new client is installed for epoch e + 1, unless the attempt got
  // through meanwhile or the bus stops.
  GiveUp giveUpAttempt(uint64_t e);
  // Destroys the current client and frees what it held for epochs before e.
  void dropClient(uint64_t e);
  // Makes and installs a client for epoch e, retrying while the library
  // refuses; false when the bus stops meanwhile.
  bool installClient(uint64_t e);
  // Connects the new client with the first connection's protocol version,
  // with a back-off that doubles up to MaxReconnInl; without a connect time
  // limit, an attempt still under way after a round is given up with its client.
  void reconnect();
  // One connection attempt with the given protocol version, waited for at most
  // wait (or until it completes when wait is none): 0 connected, the broker's
  // refusal code (> 0), or < 0.
  int connectOnce(int mqttVersion, std::optional<std::chrono::milliseconds> wait);
  // Queues a request; laneM_ must be held.
  void requestLocked(const std::string& topic, SubRequest req);
  void laneProc();
  void sendRequests(const std::vector<std::string>& order, std::unordered_map<std::string, SubRequest>& pending);
  // Waits for the broker's answer to a request, a bounded time, while
  // connection epoch e lasts.
  void awaitLane(const std::shared_ptr<mqtt::token>& tok, uint64_t e);
  // Waits up to d, or until the bus stops or a connection is made;
  // true when the bus is stopping.
  bool stopWait(std::chrono::milliseconds d);
  // Waits up to d, or until the bus stops; true when it is stopping.
  bool pause(std::chrono::milliseconds d);

  std::unique_ptr<mqtt::connect_options> mqttCltOpt_;
  // Replaced by the connection thread after every loss (it alone writes it,
  // under cltM_). Other threads take a reference under cltM_ for one call, so
  // no lock of the bus is held while the library runs.
  mutable std::mutex cltM_;
  std::shared_ptr<ClientBox> mqttClt_;
  // Keeps the client library running while the bus replaces its client.
  std::shared_ptr<mqtt::async_client> anchor_;
  std::atomic<bool> started_{false};  // a client exists (Start has made one)
  Queue subQue_;
  // The receive queue: the library's thread hands each message over without
  // waiting; the receive thread takes every waiting message at once.
  std::unique_ptr<BoundedQueue<MQTTRecvMsg>> mqttRecvChan_;
  std::atomic<int> status_{ISTATUS_STOPED};
  std::shared_ptr<ILog> logger_;
  TravselCall travselCall_;
  std::shared_ptr<MQTTConf> conf_;
  std::string url_;

  ByteBudget backlog_{kBacklogBytes};    // the messages in mqttRecvChan_ and in hand
  std::atomic<uint64_t> dropped_{0};     // messages dropped for want of room
  DropReport recvReport_;                // receive thread only

  std::shared_ptr<CallbackGate> gate_;  // shared with the client's callbacks
  std::thread connectThread_;
  std::thread recvThread_;
  std::atomic<bool> stopped_{false};  // Stop has begun
  std::atomic<uint64_t> link_{0};     // epoch << 1 | up (see epoch())
  // Set by the first accepted connection, whoever made it: from then on every
  // connection uses that connection's protocol version, and the connect thread
  // makes no attempt of its own that could change it.
  std::atomic<bool> everConnected_{false};
  std::atomic<int> attemptVersion_{0};  // the version of the last connect asked for
  std::atomic<int> settledVersion_{0};  // the version of the first accepted connection

  // Publications go to the client library from one thread, every waiting one
  // at once: the library serialises its calls on one lock of its own. At most
  // a window of them is in the library at a time; the rest wait here. Both are
  // bounded by the memory they take (outboxBudget_), not by a count, so that a
  // burst the service makes itself goes out whole. A publication's cost is
  // given back when the library reports its end.
  ByteBudget outboxBudget_{kOutboxBytes};
  std::unique_ptr<BoundedQueue<MQTTSendMsg>> outbox_;
  std::unique_ptr<PublishWindow> window_;  // outlives every client (see the destructor)
  std::thread sendThread_;
  std::chrono::milliseconds reportEvery_{kDropReportEvery};            // set before Start
  std::chrono::milliseconds completionLimit_{kPublishCompletionLimit};  // set before Start
  // Publications lost, by reason (those the library held are counted by window_).
  std::atomic<uint64_t> lostOffline_{0};
  std::atomic<uint64_t> lostOutboxFull_{0};
  std::atomic<uint64_t> lostWithConnection_{0};
  std::atomic<uint64_t> lostRefused_{0};
  DropReport sendReport_;  // send thread only
  std::function<void(const MQTTSendMsg&)> sendHook_;  // set before Start

  // Subscribe and unsubscribe requests go out from a thread of their own, one
  // request (of many topics) at a time, each awaited: publications never queue
  // in the client library behind a burst of subscription changes. Requests that
  // wait are merged: the latest request for a topic replaces an earlier one.
  std::mutex laneM_;  // guards lanePending_, laneOrder_, laneSleeping_, laneStop_
  std::condition_variable laneCv_;
  std::unordered_map<std::string, SubRequest> lanePending_;
  std::vector<std::string> laneOrder_;  // the topics of lanePending_, first asked first
  bool laneSleeping_ = false;
  bool laneStop_ = false;
  std::thread laneThread_;

  std::mutex stopM_;  // guards stopping_, connectedSignal_, lostSignal_
  std::condition_variable stopCv_;
  bool stopping_ = false;
  bool connectedSignal_ = false;  // set by every on-connect pass
  bool lostSignal_ = false;       // set by endEpoch, taken by the connection thread
};

}  // namespace vemtar
