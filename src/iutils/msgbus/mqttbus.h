#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "iutils/log/ilog.h"

namespace mqtt {
class async_client;
class connect_options;
}  // namespace mqtt

namespace vemtar {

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
  int64_t BufSize = 0;  // capacity of the bus's receive queue; 0: hand-over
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

// Bounded FIFO between the client's delivery thread and the bus's receive thread.
// Put waits while the queue is full; with capacity 0 it waits until a taker has
// the message. Close wakes every waiter; afterwards Put drops and Take gives none.
class MQTTRecvChan {
 public:
  explicit MQTTRecvChan(size_t capacity) : capacity_(capacity) {}
  // False when the channel was closed before the message was taken in.
  bool Put(MQTTRecvMsg msg);
  // The oldest message; none once closed.
  std::optional<MQTTRecvMsg> Take();
  void Close();
  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  std::mutex m_;  // guards items_, putSeq_, takenSeq_, closed_
  std::condition_variable changed_;
  std::deque<MQTTRecvMsg> items_;
  uint64_t putSeq_ = 0;
  uint64_t takenSeq_ = 0;
  bool closed_ = false;
};

// One connection to one MQTT broker: a subscription list that is sent again on
// every connect, a receive thread that runs the handler of each message's exact
// topic, and publications that are not awaited.
//
// Threads: any thread calls Subscribe, Unsubscribe and Publish after Init; Start
// creates a connect thread (until the first connection) and the receive thread,
// which runs every handler of this bus one after the other. The client library
// calls the on-connect pass and the message hand-over on threads of its own.
// The service never destroys a bus; the destructor exists for tests.
class MQTTBus {
 public:
  MQTTBus();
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
  // Not retained, not awaited; lost when the broker is not connected. A
  // content handed over as an rvalue is not copied on the caller's thread.
  void Publish(const std::string& topic, uint8_t qos, std::string content);
  std::shared_ptr<MQTTConf> GetConf() const;

  int status() const { return status_.load(); }
  // True while the client holds an open connection.
  bool IsConnected() const;

 private:
  struct CallbackGate;

  void defaultTravselCall(const MQTTBusElemt& elem);
  void onConnect();
  void subscribedTopicProc(MQTTRecvMsg msg);
  void topicProc();
  void connectLoop(std::string url);
  // Hands a call of the client library to the request thread.
  void post(std::function<void()> call);
  void requestProc();
  // Waits up to d, or until the bus is destroyed or a connection is made;
  // true when the bus is being destroyed.
  bool stopWait(std::chrono::milliseconds d);

  std::unique_ptr<mqtt::connect_options> mqttCltOpt_;
  std::unique_ptr<mqtt::async_client> mqttClt_;  // written once by Start, then only read
  Queue subQue_;
  std::unique_ptr<MQTTRecvChan> mqttRecvChan_;
  std::atomic<int> status_{ISTATUS_STOPED};
  std::shared_ptr<ILog> logger_;
  TravselCall travselCall_;
  std::shared_ptr<MQTTConf> conf_;

  std::shared_ptr<CallbackGate> gate_;  // shared with the client's callbacks
  std::thread connectThread_;
  std::thread recvThread_;

  // Subscribe, unsubscribe and publish calls of the client library, in call order.
  // They run on a thread of their own because the library may hold its lock while
  // its delivery thread waits for room in a receive queue, and the receive thread
  // that would make room may be the caller (a handler subscribing or publishing).
  std::mutex reqM_;  // guards requests_, reqStop_
  std::condition_variable reqCv_;
  std::deque<std::function<void()>> requests_;
  bool reqStop_ = false;
  std::thread reqThread_;
  std::mutex stopM_;  // guards stopping_, connectedSignal_
  std::condition_variable stopCv_;
  bool stopping_ = false;
  bool connectedSignal_ = false;  // set by every on-connect pass
};

}  // namespace vemtar
