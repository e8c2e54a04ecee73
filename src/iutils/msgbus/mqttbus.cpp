#include "iutils/msgbus/mqttbus.h"

#include <openssl/bio.h>
#include <openssl/conf.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mqtt/async_client.h>

namespace vemtar {

namespace {

constexpr auto kConnectRetryPause = std::chrono::seconds(10);
// The client library computes the connect time limit in int milliseconds; this is
// the largest whole number of seconds that stays clear of an overflow there
// (about 23 days), which serves as "no limit".
constexpr int64_t kNoConnectLimit = INT_MAX / 1000 - 1;
// Publications the client library may hold before it refuses more (error -12).
// Its default of 100 loses a burst such as a whitelist sent to every device.
constexpr int kMaxBufferedPublications = 10000;


// Topic text fit for a log line: a NUL byte would cut or garble it.
std::string printable(const std::string& topic) {
  std::string out;
  for (char c : topic) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

// A topic the broker would take as a filter or reject outright: publishing or
// subscribing it makes the broker drop the connection (and the on-connect pass
// would send it again after every reconnect).
bool invalidTopic(const std::string& topic) {
  return topic.empty() || topic.find_first_of(std::string("+#\0", 3)) != std::string::npos;
}

std::string sslErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Reads a whole file; the error names the file like "open PATH: reason".
Error readWholeFile(const std::string& path, std::string& out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Error("open " + path + ": " + std::strerror(errno));
  out.clear();
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  Error err;
  if (std::ferror(f)) err = Error("read " + path + ": " + std::strerror(errno));
  std::fclose(f);
  return err;
}

// Never prompts on the terminal for the pass phrase of an encrypted key.
int noPassword(char*, int, int, void*) { return -1; }

// Checks that the client certificate and its key load and belong together, so a
// bad file is reported at start rather than as an endless failing connect.
Error checkKeyPair(const std::string& certFile, const std::string& keyFile) {
  std::string certPem, keyPem;
  if (Error err = readWholeFile(certFile, certPem)) return err;
  if (Error err = readWholeFile(keyFile, keyPem)) return err;
  BIO* cb = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, noPassword, nullptr);
  BIO_free(cb);
  if (!cert) {
    ERR_clear_error();
    return Error("no PEM certificate in " + certFile);
  }
  BIO* kb = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, noPassword, nullptr);
  BIO_free(kb);
  Error err;
  if (!key) {
    ERR_clear_error();
    err = Error("no usable PEM private key in " + keyFile);
  } else if (X509_check_private_key(cert, key) != 1) {
    ERR_clear_error();
    err = Error("private key does not match public key");
  }
  EVP_PKEY_free(key);
  X509_free(cert);
  return err;
}

// Counts the PEM "CERTIFICATE" blocks that parse; other blocks are skipped.
int countPemCertificates(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int count = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0) {
      const unsigned char* p = data;
      X509* cert = d2i_X509(nullptr, &p, len);
      if (cert) {
        ++count;
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  BIO_free(bio);
  return count;
}

// The client library does not apply its own TLS version setting with this
// OpenSSL, so the limit to TLS 1.2 is set as OpenSSL's process-wide default for
// every new TLS context; only the broker connections use TLS in this process.
// Loaded once, before the first TLS client exists.
Error limitTlsToV12() {
  static std::once_flag once;
  static Error result;
  std::call_once(once, [] {
    // Let OpenSSL read its own configuration first, so that ours replaces its
    // defaults rather than being replaced by them later.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    static const char kConf[] =
        "vemtar_tls = vemtar_tls_sect\n"
        "[vemtar_tls_sect]\n"
        "ssl_conf = vemtar_ssl_sect\n"
        "[vemtar_ssl_sect]\n"
        "system_default = vemtar_tls12_sect\n"
        "[vemtar_tls12_sect]\n"
        "MinProtocol = TLSv1.2\n"
        "MaxProtocol = TLSv1.2\n"
        "CipherString = DEFAULT:@SECLEVEL=2\n";
    BIO* bio = BIO_new_mem_buf(kConf, -1);
    CONF* conf = NCONF_new(nullptr);
    long errLine = 0;
    if (NCONF_load_bio(conf, bio, &errLine) <= 0 || CONF_modules_load(conf, "vemtar_tls", 0) <= 0) {
      result = Error(sslErrorText());
    }
    NCONF_free(conf);
    BIO_free(bio);
  });
  return result;
}

// ProtoVer as the client library knows it. The library cannot set the bridge
// bit, so 131 and 132 connect as plain 3.1 and 3.1.1.
int mqttVersion(uint64_t protoVer) {
  if (protoVer == 3 || protoVer == 131) return MQTTVERSION_3_1;
  if (protoVer > 128) return MQTTVERSION_3_1_1;
  if (protoVer == 4) return MQTTVERSION_3_1_1;
  return MQTTVERSION_DEFAULT;  // 3.1.1, falling back to 3.1 when refused
}

int clampInt(int64_t v, int64_t lo, int64_t hi) { return static_cast<int>(std::min(std::max(v, lo), hi)); }

}  // namespace

// ---- Queue ----------------------------------------------------------------

bool Queue::PushBack(const MQTTBusElemt& elem) {
  std::lock_guard lk(m_);
  for (const auto& e : l_) {
    if (e.Topic == elem.Topic) return false;
  }
  l_.push_back(elem);
  return true;
}

std::optional<MQTTBusElemt> Queue::FindElemt(const std::string& topic) const {
  std::lock_guard lk(m_);
  for (const auto& e : l_) {
    if (e.Topic == topic) return e;
  }
  return std::nullopt;
}

std::optional<MQTTBusElemt> Queue::Remove(const MQTTBusElemt& elem) {
  std::lock_guard lk(m_);
  for (auto it = l_.begin(); it != l_.end(); ++it) {
    if (it->Topic == elem.Topic) {
      MQTTBusElemt out = std::move(*it);
      l_.erase(it);
      return out;
    }
  }
  return std::nullopt;
}

void Queue::Travsel(const TravselCall& call) const {
  std::lock_guard lk(m_);
  for (const auto& e : l_) call(e);
}

size_t Queue::Size() const {
  std::lock_guard lk(m_);
  return l_.size();
}

// ---- MQTTRecvChan -----------------------------------------------------------

bool MQTTRecvChan::Put(MQTTRecvMsg msg) {
  std::unique_lock lk(m_);
  // Capacity 0 still parks one message, then waits below until it is taken.
  size_t room = capacity_ == 0 ? 1 : capacity_;
  changed_.wait(lk, [&] { return closed_ || items_.size() < room; });
  if (closed_) return false;
  items_.push_back(std::move(msg));
  uint64_t seq = ++putSeq_;
  changed_.notify_all();
  if (capacity_ == 0) {
    changed_.wait(lk, [&] { return closed_ || takenSeq_ >= seq; });
    return takenSeq_ >= seq;
  }
  return true;
}

std::optional<MQTTRecvMsg> MQTTRecvChan::Take() {
  std::unique_lock lk(m_);
  changed_.wait(lk, [&] { return closed_ || !items_.empty(); });
  if (closed_) return std::nullopt;
  MQTTRecvMsg msg = std::move(items_.front());
  items_.pop_front();
  ++takenSeq_;
  changed_.notify_all();
  return msg;
}

void MQTTRecvChan::Close() {
  std::lock_guard lk(m_);
  closed_ = true;
  changed_.notify_all();
}

// ---- MQTTBus ----------------------------------------------------------------

// Lets the client library's callbacks reach the bus only while it exists: the
// destructor closes the gate and waits for callbacks already inside.
struct MQTTBus::CallbackGate {
  explicit CallbackGate(MQTTBus* b) : bus(b) {}

  template <class F>
  void run(F&& f) {
    {
      std::lock_guard lk(m);
      if (!open) return;
      ++active;
    }
    try {
      f(*bus);
    } catch (...) {
      // Callbacks catch their own errors; nothing may unwind into the library.
    }
    std::lock_guard lk(m);
    if (--active == 0) idle.notify_all();
  }

  void close() {
    std::unique_lock lk(m);
    open = false;
    idle.wait(lk, [&] { return active == 0; });
  }

  MQTTBus* const bus;
  std::mutex m;  // guards open, active
  std::condition_variable idle;
  bool open = true;
  int active = 0;
};

MQTTBus::MQTTBus() : gate_(std::make_shared<CallbackGate>(this)) {}

MQTTBus::~MQTTBus() {
  {
    std::lock_guard lk(stopM_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  // Frees a delivery that waits for room, and ends the receive thread.
  if (mqttRecvChan_) mqttRecvChan_->Close();
  if (connectThread_.joinable()) connectThread_.join();
  if (mqttClt_) {
    try {
      mqttClt_->disconnect(0)->wait_for(std::chrono::seconds(2));
    } catch (...) {
      // Not connected: nothing to close.
    }
  }
  {
    std::lock_guard lk(reqM_);
    reqStop_ = true;
  }
  reqCv_.notify_all();
  if (reqThread_.joinable()) reqThread_.join();
  gate_->close();
  if (recvThread_.joinable()) recvThread_.join();
  mqttClt_.reset();
}

void MQTTBus::Init(std::shared_ptr<MQTTConf> conf, std::shared_ptr<ILog> logger) {
  // A second Init, also on a running bus, keeps everything as it is.
  if (status_.load() != ISTATUS_STOPED) return;
  if (logger) {
    logger_ = std::move(logger);
  } else {
    logger_ = std::make_shared<ILog>();
    logger_->Init(ILOG_DEBUG, "mqttbus");
    logger_->Start();
  }
  if (!conf) {
    logger_->Emerg("There is no config for mqtt!");
    FatalExit("There is no config for mqtt!");
  }
  conf_ = std::move(conf);
  travselCall_ = [this](const MQTTBusElemt& e) { defaultTravselCall(e); };
  // Receive queue capacity is BufSize, not MsgChannelDepth; a negative size is
  // refused by Start.
  mqttRecvChan_ = std::make_unique<MQTTRecvChan>(static_cast<size_t>(std::max<int64_t>(conf_->BufSize, 0)));
  status_.store(ISTATUS_INITIALIZED);
}

void MQTTBus::Start() {
  if (status_.load() == ISTATUS_RUNING) {
    logger_->Info("MQTT is running!");
    return;
  }
  if (status_.load() != ISTATUS_INITIALIZED) {
    if (logger_) logger_->Emerg("MQTT does not initialized!");
    FatalExit("MQTT does not initialized!");
  }
  const MQTTConf& conf = *conf_;
  if (conf.BufSize < 0) {
    logger_->Emerg("mqtt receive queue size BufSize %v is negative", conf.BufSize);
    FatalExit("mqtt receive queue size BufSize is negative");
  }

  std::string url = (conf.TlsAuth ? "ssl://" : "tcp://") + conf.Host + ":" + std::to_string(conf.Port);

  auto opts = std::make_unique<mqtt::connect_options>();
  // The wait between reconnect attempts starts at 1 s and doubles up to
  // MaxReconnInl; a bound below that start would make the client retry at once.
  opts->set_automatic_reconnect(1, clampInt(conf.MaxReconnInl, 1, INT_MAX));
  // Clean session: the broker keeps nothing between connections, the on-connect
  // pass restores every subscription. (The library has no "resume stored
  // subscriptions" setting; with a clean session there is nothing to resume.)
  opts->set_clean_session(true);
  // 0 means no limit here; the library would take 0 as "give up at once".
  opts->set_connect_timeout(
      static_cast<int>(conf.ConnTimeout <= 0 ? kNoConnectLimit : std::min(conf.ConnTimeout, kNoConnectLimit)));
  // The protocol carries the keep-alive in 16 bits; 0 sends no pings.
  opts->set_keep_alive_interval(clampInt(conf.Keepalive, 0, 65535));
  // WriteTimeOut: the library has no time limit for a write on the connection;
  // a stalled connection is found by the keep-alive instead.
  // MsgChannelDepth: the library has no queue of received messages of its own
  // whose depth could be set; it hands each message to subscribedTopicProc and
  // stops reading the connection while that waits for room in the receive queue.
  // User and Pass are set at every attempt from the conf (connectLoop and the
  // reconnect handler below).
  opts->set_mqtt_version(mqttVersion(conf.ProtoVer));

  if (conf.TlsAuth) {
    if (Error err = checkKeyPair(conf.CertFile, conf.CertKey)) {
      logger_->Emerg("failed to load certificate: %v", err);
      FatalExit("failed to load certificate: " + err.text);
    }
    std::string caPem;
    if (Error err = readWholeFile(conf.CAFile, caPem)) {
      logger_->Emerg("Unable to read CAFile %v", err);
      FatalExit("Unable to read CAFile " + err.text);
    }
    if (countPemCertificates(caPem) == 0) {
      logger_->Emerg("failed to parse root certificate");
      FatalExit("failed to parse root certificate");
    }
    if (Error err = limitTlsToV12()) {
      logger_->Emerg("failed to limit TLS to version 1.2: %v", err);
      FatalExit("failed to limit TLS to version 1.2: " + err.text);
    }
    mqtt::ssl_options ssl;
    ssl.set_trust_store(conf.CAFile);
    ssl.set_key_store(conf.CertFile);
    ssl.set_private_key(conf.CertKey);
    // The broker must prove itself: its chain must verify against CAFile and its
    // certificate must name the host we connect to.
    ssl.set_enable_server_cert_auth(true);
    ssl.set_verify(true);
    ssl.set_ssl_version(MQTT_SSL_VERSION_TLS_1_2);
    opts->set_ssl(std::move(ssl));
  }

  try {
    mqtt::create_options copts(mqttVersion(conf.ProtoVer), kMaxBufferedPublications);
    mqttClt_ = std::make_unique<mqtt::async_client>(url, conf.Id, copts, nullptr);
  } catch (const std::exception& e) {
    logger_->Emerg("failed to create mqtt client: %v", e.what());
    FatalExit(std::string("failed to create mqtt client: ") + e.what());
  }
  mqttCltOpt_ = std::move(opts);

  std::shared_ptr<CallbackGate> gate = gate_;
  mqttClt_->set_connected_handler([gate](const std::string&) { gate->run([](MQTTBus& b) { b.onConnect(); }); });
  // One handler for every subscribed topic; the receive thread finds the topic's own.
  mqttClt_->set_message_callback([gate](mqtt::const_message_ptr msg) {
    if (!msg) return;
    gate->run([&](MQTTBus& b) { b.subscribedTopicProc(MQTTRecvMsg{msg->get_topic(), msg->to_string()}); });
  });
  // Asked before every automatic reconnect; connectLoop does the same for its attempts.
  mqttClt_->set_update_connection_handler([gate](mqtt::connect_data& data) {
    gate->run([&](MQTTBus& b) {
      const MQTTConf& c = *b.conf_;
      data.set_user_name(c.User);
      data.set_password(c.User.empty() ? std::string() : c.Pass);
    });
    return true;
  });

  try {
    connectThread_ = std::thread([this, url] { connectLoop(url); });
    recvThread_ = std::thread([this] { topicProc(); });
    reqThread_ = std::thread([this] { requestProc(); });
  } catch (const std::exception& e) {
    logger_->Emerg("failed to start mqtt threads: %v", e.what());
    FatalExit(std::string("failed to start mqtt threads: ") + e.what());
  }
  status_.store(ISTATUS_RUNING);
}

bool MQTTBus::stopWait(std::chrono::milliseconds d) {
  std::unique_lock lk(stopM_);
  stopCv_.wait_for(lk, d, [&] { return stopping_ || connectedSignal_; });
  // Taken: a connection that is lost again must not cut the next pause short.
  connectedSignal_ = false;
  return stopping_;
}

void MQTTBus::connectLoop(std::string url) {
  try {
    const auto waitConnect = std::chrono::seconds(std::max<int64_t>(conf_->WaitConnect, 0));
    for (;;) {
      // An attempt that outlasted its wait may have got through meanwhile; a new
      // attempt would disturb it.
      if (!mqttClt_->is_connected()) {
        try {
          mqtt::connect_options opts = *mqttCltOpt_;
          if (!conf_->User.empty()) {
            opts.set_user_name(conf_->User);
            if (!conf_->Pass.empty()) opts.set_password(conf_->Pass);
          }
          mqtt::token_ptr tok = mqttClt_->connect(opts);
          auto deadline = std::chrono::steady_clock::now() + waitConnect;
          // Waited in slices so that a destroyed bus does not wait out WaitConnect.
          while (std::chrono::steady_clock::now() < deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (tok->wait_for(std::min(left, std::chrono::milliseconds(100)))) break;
            if (stopWait(std::chrono::milliseconds(0))) return;
          }
        } catch (const std::exception&) {
          // The outcome is judged by the connected test below.
        }
      }
      if (mqttClt_->is_connected()) {
        logger_->Info("###### mqtt connect to: %v", url);
        return;
      }
      logger_->Warning("###### mqtt connecting....failed: %v", url);
      // Ends early when the library's own retry got through meanwhile.
      if (stopWait(kConnectRetryPause)) return;
    }
  } catch (const std::exception& e) {
    logger_->Error("mqtt connect thread ended: %v", e.what());
  } catch (...) {
    logger_->Error("mqtt connect thread ended: unknown error");
  }
}

void MQTTBus::onConnect() {
  // Runs on the client library's thread, which holds the library's own lock
  // meanwhile. The requests are issued from a copy of the list, so the list lock
  // is never held while the library's lock is taken; an Unsubscribe running now
  // has removed its topics already or sends its request after this pass (it
  // needs the library's lock too), so it never loses to a stale subscribe.
  // Only queues requests, never waits for them.
  std::vector<MQTTBusElemt> elems;
  subQue_.Travsel([&](const MQTTBusElemt& e) { elems.push_back(e); });
  for (const auto& e : elems) travselCall_(e);
  {
    // The library also retries a failed first connect on its own back-off, so
    // the connection may come before the connect thread's next attempt: wake it
    // to report the connection and end.
    std::lock_guard lk(stopM_);
    connectedSignal_ = true;
  }
  stopCv_.notify_all();
}

void MQTTBus::defaultTravselCall(const MQTTBusElemt& elem) {
  try {
    if (!mqttClt_->is_connected()) return;  // the next connect sends it
    mqttClt_->subscribe(elem.Topic, elem.MQoS);
  } catch (const std::exception&) {
    // Refused while the connection drops; the next on-connect pass sends it again.
  }
}

void MQTTBus::Subscribe(const MQTTBusElemt& elem) {
  if (!mqttClt_) return;
  if (invalidTopic(elem.Topic)) {
    logger_->Error("refused to subscribe invalid topic: %v", printable(elem.Topic));
    return;
  }
  // Recorded first: a connect between the two steps then subscribes it anyway.
  subQue_.PushBack(elem);
  post([this, topic = elem.Topic, qos = elem.MQoS] {
    try {
      mqttClt_->subscribe(topic, qos);
    } catch (const std::exception&) {
      // Not connected yet or any more: the on-connect pass sends the whole list.
    }
  });
}

void MQTTBus::Unsubscribe(const std::vector<std::string>& topics) {
  if (!mqttClt_ || topics.empty()) return;
  // Removed before the request goes out, so an on-connect pass that starts now
  // no longer sees the topic.
  std::vector<std::string> request;
  for (const auto& t : topics) {
    subQue_.Remove(MQTTBusElemt{t, QosAtMostOnce, nullptr});
    // Never subscribed (Subscribe refuses them), and an empty or NUL-holding
    // filter would make the broker drop the connection.
    if (!invalidTopic(t)) request.push_back(t);
  }
  if (request.empty()) return;
  post([this, request = std::move(request)] {
    try {
      mqttClt_->unsubscribe(mqtt::string_collection::create(request));
    } catch (const std::exception&) {
      // Not connected: the broker forgets it with the session (clean session).
    }
  });
}

void MQTTBus::Publish(const std::string& topic, uint8_t qos, std::string content) {
  if (!mqttClt_) {
    PrintLine("mqtt client does not exist!");
    return;
  }
  if (invalidTopic(topic)) {
    logger_->Error("refused to publish to invalid topic: %v", printable(topic));
    return;
  }
  post([this, topic, qos, content = std::move(content)] {
    try {
      mqttClt_->publish(topic, content.data(), content.size(), qos, false);
    } catch (const std::exception&) {
      // Not connected, or too many publications waiting: this one is lost, as any
      // publication made while the broker cannot be reached.
    }
  });
}

void MQTTBus::post(std::function<void()> call) {
  {
    std::lock_guard lk(reqM_);
    if (reqStop_) return;
    requests_.push_back(std::move(call));
  }
  reqCv_.notify_one();
}

void MQTTBus::requestProc() {
  for (;;) {
    std::function<void()> call;
    {
      std::unique_lock lk(reqM_);
      reqCv_.wait(lk, [&] { return reqStop_ || !requests_.empty(); });
      if (reqStop_) return;
      call = std::move(requests_.front());
      requests_.pop_front();
    }
    try {
      call();
    } catch (const std::exception& e) {
      logger_->Error("mqtt request failed: %v", e.what());
    } catch (...) {
      logger_->Error("mqtt request failed");
    }
  }
}

void MQTTBus::subscribedTopicProc(MQTTRecvMsg msg) {
  // The client library delivers the messages of every client of this process on
  // one thread: while this waits for room, both brokers' deliveries and
  // on-connect passes wait too. This is the only place a library thread waits.
  mqttRecvChan_->Put(std::move(msg));
}

void MQTTBus::topicProc() {
  try {
    for (;;) {
      std::optional<MQTTRecvMsg> msg = mqttRecvChan_->Take();
      if (!msg) return;  // the bus is being destroyed
      std::optional<MQTTBusElemt> elem = subQue_.FindElemt(msg->topic);
      if (!elem || !elem->Proc) continue;
      try {
        elem->Proc(msg->topic, msg->payload);
      } catch (const std::exception& e) {
        logger_->Error("handler of %v failed: %v", printable(msg->topic), e.what());
      } catch (...) {
        logger_->Error("handler of %v failed: unknown error", printable(msg->topic));
      }
    }
  } catch (const std::exception& e) {
    logger_->Error("mqtt receive thread ended: %v", e.what());
  } catch (...) {
    logger_->Error("mqtt receive thread ended: unknown error");
  }
}

std::shared_ptr<MQTTConf> MQTTBus::GetConf() const { return conf_; }

bool MQTTBus::IsConnected() const {
  try {
    return mqttClt_ && mqttClt_->is_connected();
  } catch (...) {
    return false;
  }
}

}  // namespace vemtar
