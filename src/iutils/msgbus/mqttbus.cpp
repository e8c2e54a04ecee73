#include "iutils/msgbus/mqttbus.h"

#include "iutils/msgbus/memorystore.h"
#include "iutils/msgbus/publishwindow.h"
#include "iutils/msgbus/tokenhold.h"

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
#include <deque>
#include <type_traits>
#include <mqtt/async_client.h>

namespace vemtar {

namespace {

constexpr auto kConnectRetryPause = std::chrono::seconds(10);
// The client library computes the connect time limit in int milliseconds; this is
// the largest whole number of seconds that stays clear of an overflow there
// (about 23 days), which serves as "no limit".
constexpr int64_t kNoConnectLimit = INT_MAX / 1000 - 1;
// Publications the client library may hold before it refuses more (error -12).
// The send thread hands over at most kPublishWindow at a time; the library's
// own default of 100 would do, this only keeps it from ever refusing one.
constexpr int kMaxBufferedPublications = 10000;


// Decodes the UTF-8 sequence at s[i]: its code point and length, or false when
// the bytes there are not well-formed UTF-8 (overlong forms, surrogates and
// values past U+10FFFF included).
bool decodeUtf8(std::string_view s, size_t i, uint32_t& cp, size_t& len) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    cp = c;
    len = 1;
    return true;
  }
  if (c >= 0xC2 && c <= 0xDF) {
    cp = c & 0x1Fu;
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    cp = c & 0x0Fu;
    len = 3;
  } else if (c >= 0xF0 && c <= 0xF4) {
    cp = c & 0x07u;
    len = 4;
  } else {
    return false;
  }
  if (i + len > s.size()) return false;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
  return cp < 0xD800 || cp > 0xDFFF;
}

// Code points a topic must not hold: U+0000, the control characters, and the
// non-characters. A broker drops the connection of a client that sends them.
bool forbiddenInTopic(uint32_t cp) {
  return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE;
}

constexpr size_t kMaxTopicBytes = 65535;  // the protocol carries the length in 16 bits

// A topic the bus may send: a publication topic or an exact subscription, so
// wildcards are refused too. Ids from the network become topic levels; a topic
// the broker rejects would cost the connection, and a topic past 65535 bytes
// would let the sender choose where the topic ends and the payload begins.
bool validTopic(std::string_view topic) {
  if (topic.empty() || topic.size() > kMaxTopicBytes) return false;
  for (size_t i = 0; i < topic.size();) {
    uint32_t cp = 0;
    size_t len = 0;
    if (!decodeUtf8(topic, i, cp, len) || forbiddenInTopic(cp) || cp == '+' || cp == '#') return false;
    i += len;
  }
  return true;
}

// Topic text fit for a log line: NUL shows as \0, other bytes a topic must not
// hold as \xNN, and a long topic is cut.
std::string printable(const std::string& topic) {
  constexpr size_t kShown = 200;
  std::string out;
  for (size_t i = 0; i < topic.size() && i < kShown;) {
    uint32_t cp = 0;
    size_t len = 0;
    if (topic[i] == '\0') {
      out += "\\0";
      ++i;
    } else if (decodeUtf8(topic, i, cp, len) && !forbiddenInTopic(cp)) {
      out.append(topic, i, len);
      i += len;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(topic[i]));
      out += hex;
      ++i;
    }
  }
  if (topic.size() > kShown) out += "... (" + std::to_string(topic.size()) + " bytes)";
  return out;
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
// bit, so 131 and 132 connect as plain 3.1 and 3.1.1. The library's own default
// is not used: it would try 3.1.1 and then 3.1 at every reconnect, so the
// version could change; the connect thread does that fall-back once instead.
int mqttVersion(uint64_t protoVer) {
  if (protoVer == 3 || protoVer == 131) return MQTTVERSION_3_1;
  return MQTTVERSION_3_1_1;
}

// ProtoVer values that let the first connection fall back to 3.1 when the
// broker refuses 3.1.1.
bool fallsBackTo31(uint64_t protoVer) { return protoVer <= 2 || (protoVer >= 5 && protoVer <= 128); }

// The broker's CONNACK code for a protocol version it does not speak.
constexpr int kRefusedProtocolVersion = 1;

// Subscription requests: topics per request, and how long one is awaited.
constexpr size_t kLaneBatch = 512;
constexpr auto kLaneAckWait = std::chrono::seconds(10);

// What a message costs in the backlog or the outbox beyond its topic and payload.
constexpr size_t kMsgOverhead = 128;

template <class Msg>
size_t msgCost(const Msg& m) {
  return m.topic.size() + m.payload.size() + kMsgOverhead;
}

// How long the send thread waits for room in the window at a time, and the
// send and receive threads for new messages, before they look whether a
// Warning is due or the connection is stuck.
constexpr auto kWindowWaitSlice = std::chrono::milliseconds(100);
constexpr auto kIdleWake = std::chrono::seconds(1);

// The first pause of the reconnect back-off, which doubles up to MaxReconnInl.
constexpr auto kFirstReconnectPause = std::chrono::seconds(1);

int clampInt(int64_t v, int64_t lo, int64_t hi) { return static_cast<int>(std::min(std::max(v, lo), hi)); }

// The client library ends itself when its last client is destroyed: it stops
// its threads and drops its bookkeeping, and a publication whose write a loss
// cut short, still among its pending writes, can then never be freed (while
// the library runs, it frees it at its next completed write). Every running
// bus holds this client, which never connects, so that replacing a bus's
// client never destroys the library's last one. The cost: with its threads
// running, the library sees a new connection up about a second later than
// when it starts them for it.
std::shared_ptr<mqtt::async_client> libraryAnchor() {
  // Never destroyed: a bus may end after the static objects of the process.
  static auto* m = new std::mutex;
  static auto* anchor = new std::weak_ptr<mqtt::async_client>;
  std::lock_guard lk(*m);
  if (auto a = anchor->lock()) return a;
  auto a = std::make_shared<mqtt::async_client>("tcp://127.0.0.1:1", "vemtar-anchor-" + std::to_string(::getpid()),
                                                nullptr);
  *anchor = a;
  return a;
}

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

// ---- MQTTBus ----------------------------------------------------------------

// One client with what must go with it: its store, which the library uses
// until the client is destroyed, and the tokens the bus has had from it, which
// the bus never lets go while the library may still signal them (see
// TokenHold). Every token goes to the hold before anyone waits on it, so no
// other reference of the bus is ever the last. Members are destroyed in
// reverse: the client first.
struct MQTTBus::ClientBox {
  MemoryStore store;
  TokenHold tokens;
  std::unique_ptr<mqtt::async_client> client;
  // Connection thread only: the last connect asked for (the hold has it too).
  mqtt::token_ptr attempt;

  void keep(mqtt::token_ptr tok) { tokens.keep(std::move(tok), *client); }
  // The last connect asked for is still under way.
  bool attemptUnderWay() const { return attempt && !attempt->is_complete(); }
};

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

// The publications the send thread has taken from the outbox and not yet
// handed on. However the thread leaves them (the bus stops, an exception),
// their cost goes back to the outbox's budget and they count as lost.
class MQTTBus::SendBatch {
 public:
  SendBatch(MQTTBus& bus, std::deque<MQTTSendMsg> msgs) : bus_(bus), msgs_(std::move(msgs)) {}
  ~SendBatch() {
    auto& reason = std::uncaught_exceptions() > unwinding_ ? bus_.lostRefused_ : bus_.lostWithConnection_;
    while (!msgs_.empty()) drop(reason);
  }
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;

  bool empty() const { return msgs_.empty(); }
  MQTTSendMsg& front() { return msgs_.front(); }
  // The first publication went to the window, which now holds its cost.
  void handedOn() { msgs_.pop_front(); }
  // The first publication is lost for reason.
  void drop(std::atomic<uint64_t>& reason) {
    bus_.outboxBudget_.Give(msgCost(msgs_.front()));
    msgs_.pop_front();
    reason.fetch_add(1, std::memory_order_relaxed);
  }

 private:
  MQTTBus& bus_;
  std::deque<MQTTSendMsg> msgs_;
  const int unwinding_ = std::uncaught_exceptions();
};

bool MQTTBus::DropReport::due(uint64_t total, std::chrono::milliseconds every, uint64_t& since) {
  if (total == reported) return false;
  const auto now = std::chrono::steady_clock::now();
  if (last && now - *last < every) return false;
  since = total - reported;
  reported = total;
  last = now;
  return true;
}

MQTTBus::MQTTBus()
    : gate_(std::make_shared<CallbackGate>(this)), window_(std::make_unique<PublishWindow>(outboxBudget_, link_)) {}

MQTTBus::~MQTTBus() { Stop(); }

void MQTTBus::Stop() {
  if (stopped_.exchange(true)) return;
  {
    std::lock_guard lk(stopM_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  // No callback of the library reaches the bus from here on.
  gate_->close();
  if (mqttRecvChan_) mqttRecvChan_->Close();
  if (outbox_) outbox_->Close();
  {
    std::lock_guard lk(laneM_);
    laneStop_ = true;
  }
  laneCv_.notify_all();
  if (connectThread_.joinable()) connectThread_.join();
  if (laneThread_.joinable()) laneThread_.join();
  if (sendThread_.joinable()) sendThread_.join();
  // Waits for a handler that is running; a handler may still publish meanwhile.
  if (recvThread_.joinable()) recvThread_.join();
  std::shared_ptr<ClientBox> box;
  {
    std::lock_guard lk(cltM_);
    box = std::move(mqttClt_);
  }
  link_ = (epoch() + 1) << 1;
  if (box) {
    try {
      auto tok = box->client->disconnect(0);
      box->keep(tok);
      tok->wait_for(std::chrono::seconds(2));
    } catch (...) {
      // Not connected: nothing to close.
    }
    // The library fails what it still holds; window_ takes those reports.
    box.reset();
  }
  if (outbox_) {
    SendBatch left(*this, outbox_->TakeAll());
  }
  window_->dropBefore(epoch());
  // After the client: the library goes on until its last client is gone.
  anchor_.reset();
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
  // Bounded by the memory its messages take (kBacklogBytes), not by a count, so
  // that the library's thread never waits for room.
  mqttRecvChan_ = std::make_unique<BoundedQueue<MQTTRecvMsg>>(0);
  // Bounded by outboxBudget_ in bytes, so not by a count.
  outbox_ = std::make_unique<BoundedQueue<MQTTSendMsg>>(0);
  status_.store(ISTATUS_INITIALIZED);
}

std::shared_ptr<MQTTBus::ClientBox> MQTTBus::client() const {
  std::lock_guard lk(cltM_);
  return mqttClt_;
}

std::shared_ptr<MQTTBus::ClientBox> MQTTBus::makeClient(uint64_t e) {
  // The raised limit of waiting publications holds while connected; the
  // library's constructor that takes a limit would also keep publications
  // made while disconnected and send them, stale, on the next connection.
  mqtt::create_options copts(mqttVersion(conf_->ProtoVer));
  copts.set_max_buffered_messages(kMaxBufferedPublications);
  copts.set_send_while_disconnected(false);
  auto box = std::make_shared<ClientBox>();
  box->client = std::make_unique<mqtt::async_client>(url_, conf_->Id, copts, &box->store);
  mqtt::async_client* clt = box->client.get();

  std::shared_ptr<CallbackGate> gate = gate_;
  clt->set_connected_handler([gate, e](const std::string&) {
    gate->run([e](MQTTBus& b) {
      uint64_t down = e << 1;
      if (!b.link_.compare_exchange_strong(down, down | 1)) return;  // a replaced client
      if (!b.everConnected_.exchange(true)) b.settledVersion_ = b.attemptVersion_.load();
      b.onConnect();
    });
  });
  clt->set_connection_lost_handler([gate, e](const std::string&) { gate->run([e](MQTTBus& b) { b.endEpoch(e); }); });
  // One handler for every subscribed topic; the receive thread finds the topic's own.
  clt->set_message_callback([gate](mqtt::const_message_ptr msg) {
    if (!msg) return;
    gate->run([&](MQTTBus& b) { b.subscribedTopicProc(MQTTRecvMsg{msg->get_topic(), msg->to_string()}); });
  });
  return box;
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
  url_ = url;

  auto opts = std::make_unique<mqtt::connect_options>();
  // The library never reconnects on its own: it arms its retry inside its
  // loss handling, where no later call of ours can stop it, and the retry
  // would send what the lost connection still held. Every attempt is the
  // connection thread's (see connectLoop), with a new client after a loss.
  opts->set_automatic_reconnect(false);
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
  // a stalled connection is found by the keep-alive, and by a publication
  // whose end the library does not report in time (kPublishCompletionLimit).
  // MsgChannelDepth: the library has no queue of received messages of its own
  // whose depth could be set; it hands each message to subscribedTopicProc.
  // User and Pass are set at every attempt from the conf (connectOnce). The
  // version is the one the first connection settles on.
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
  mqttCltOpt_ = std::move(opts);

  try {
    anchor_ = libraryAnchor();
    auto clt = makeClient(epoch());
    std::lock_guard lk(cltM_);
    mqttClt_ = std::move(clt);
  } catch (const std::exception& e) {
    logger_->Emerg("failed to create mqtt client: %v", e.what());
    FatalExit(std::string("failed to create mqtt client: ") + e.what());
  }
  started_ = true;

  try {
    connectThread_ = std::thread([this, url] { connectLoop(url); });
    recvThread_ = std::thread([this] { topicProc(); });
    laneThread_ = std::thread([this] { laneProc(); });
    sendThread_ = std::thread([this] { sendProc(); });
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

bool MQTTBus::endEpoch(uint64_t e) {
  uint64_t up = e << 1 | 1;
  if (!link_.compare_exchange_strong(up, (e + 1) << 1)) return false;
  {
    std::lock_guard lk(stopM_);
    lostSignal_ = true;
  }
  stopCv_.notify_all();
  return true;
}

int MQTTBus::connectOnce(int version, std::optional<std::chrono::milliseconds> wait) {
  try {
    mqtt::connect_options opts = *mqttCltOpt_;
    opts.set_mqtt_version(version);
    if (!conf_->User.empty()) {
      opts.set_user_name(conf_->User);
      if (!conf_->Pass.empty()) opts.set_password(conf_->Pass);
    }
    const auto box = client();
    if (!box) return -1;
    attemptVersion_ = version;
    mqtt::token_ptr tok = box->client->connect(opts);
    box->keep(tok);
    box->attempt = tok;
    const auto deadline = std::chrono::steady_clock::now() + wait.value_or(std::chrono::milliseconds::zero());
    // Waited in slices so that a stopped bus does not wait out the attempt.
    while (!wait || std::chrono::steady_clock::now() < deadline) {
      auto slice = std::chrono::milliseconds(100);
      if (wait) {
        slice = std::min(slice, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now()));
      }
      if (tok->wait_for(slice)) return 0;
      if (stopped_.load()) return -1;
    }
  } catch (const mqtt::exception& e) {
    return e.get_return_code();
  } catch (const std::exception&) {
    // Judged by the connected test of the caller.
  }
  return -1;
}

void MQTTBus::connectLoop(std::string url) {
  try {
    const int version = mqttVersion(conf_->ProtoVer);
    for (;;) {
      // Done once any connection has been accepted, even one that is lost
      // again: an attempt that outlasted its wait may have got through
      // meanwhile, and from then on the version is settled.
      // An attempt reported as accepted counts at once: the on-connect pass
      // may still be on its way.
      bool accepted = everConnected_.load();
      if (!accepted && attemptUnderWay()) {
        // The last attempt is still under way (a broker that took the
        // connection and has not answered): the next one is made on a new
        // client, so that one stuck attempt cannot hold the bus up.
        switch (giveUpAttempt(epoch())) {
          case GiveUp::Replaced:
            break;
          case GiveUp::GotThrough:
            accepted = true;
            break;
          case GiveUp::Stopping:
            return;
        }
      }
      if (!accepted) {
        const auto wait = std::chrono::seconds(std::max<int64_t>(conf_->WaitConnect, 0));
        int rc = connectOnce(version, wait);
        // A broker that does not speak 3.1.1 gets one more CONNECT with 3.1,
        // unless a connection was accepted meanwhile.
        if (rc == kRefusedProtocolVersion && version == MQTTVERSION_3_1_1 && fallsBackTo31(conf_->ProtoVer) &&
            !everConnected_.load()) {
          rc = connectOnce(MQTTVERSION_3_1, wait);
        }
        accepted = rc == 0 || everConnected_.load();
      }
      if (accepted) {
        logger_->Info("###### mqtt connect to: %v", url);
        break;
      }
      if (stopped_.load()) return;
      logger_->Warning("###### mqtt connecting....failed: %v", url);
      // Ends early when an attempt that outlasted its wait got through meanwhile.
      if (stopWait(kConnectRetryPause)) return;
    }
    // From here on every loss is mended here, without log lines.
    for (;;) {
      {
        std::unique_lock lk(stopM_);
        stopCv_.wait(lk, [&] { return stopping_ || lostSignal_; });
        if (stopping_) return;
        lostSignal_ = false;
      }
      if (!replaceClient()) return;
      reconnect();
    }
  } catch (const std::exception& e) {
    logger_->Error("mqtt connect thread ended: %v", e.what());
  } catch (...) {
    logger_->Error("mqtt connect thread ended: unknown error");
  }
}

bool MQTTBus::pause(std::chrono::milliseconds d) {
  std::unique_lock lk(stopM_);
  return stopCv_.wait_for(lk, d, [&] { return stopping_; });
}

bool MQTTBus::replaceClient() {
  const uint64_t e = epoch();
  dropClient(e);
  // The first pause of the back-off.
  if (pause(kFirstReconnectPause)) return false;
  return installClient(e);
}

bool MQTTBus::attemptUnderWay() const {
  const auto box = client();
  return box && box->attemptUnderWay();
}

MQTTBus::GiveUp MQTTBus::giveUpAttempt(uint64_t e) {
  uint64_t down = e << 1;
  // Fails only when the attempt got through meanwhile (and was perhaps lost
  // again, which the connection thread's next round sees).
  if (!link_.compare_exchange_strong(down, (e + 1) << 1)) return GiveUp::GotThrough;
  dropClient(e + 1);
  return installClient(e + 1) ? GiveUp::Replaced : GiveUp::Stopping;
}

void MQTTBus::dropClient(uint64_t e) {
  std::shared_ptr<ClientBox> old;
  {
    std::lock_guard lk(cltM_);
    old = std::move(mqttClt_);
  }
  // Destroying the client is the one way to make the library forget what it
  // holds: it fails every publication still there (window_ counts those as
  // lost with the connection) and closes the connection, instead of sending
  // them on a later one. The library reports a loss under its own lock, which
  // its destroy takes first, so the client can go while that report is still
  // returning. A thread that still uses it for a call destroys it when done,
  // so the library may still report a publication of it after dropBefore:
  // the report finds its place free, or taken by a later one, and is ignored.
  old.reset();
  window_->dropBefore(e);
}

bool MQTTBus::installClient(uint64_t e) {
  for (auto wait = kFirstReconnectPause;; wait = std::min(wait * 2, std::chrono::seconds(60))) {
    try {
      auto fresh = makeClient(e);
      std::lock_guard lk(cltM_);
      mqttClt_ = std::move(fresh);
      return true;
    } catch (const std::exception& ex) {
      logger_->Error("failed to create mqtt client: %v", ex.what());
    }
    if (pause(wait)) return false;
  }
}

void MQTTBus::reconnect() {
  uint64_t e = epoch();
  const std::chrono::milliseconds most = std::chrono::seconds(std::max<int64_t>(conf_->MaxReconnInl, 1));
  // Without a time limit of the library's own, an attempt that a peer takes
  // and never answers would hold the bus offline for good: such an attempt
  // is given up after a round of the first connection (an attempt's wait,
  // then the pause), and the next one is made at once on a new client. With
  // a limit, the library ends the attempt.
  std::optional<std::chrono::milliseconds> round;
  if (conf_->ConnTimeout <= 0) {
    round = std::chrono::seconds(std::max<int64_t>(conf_->WaitConnect, 0)) + kConnectRetryPause;
  }
  std::chrono::milliseconds wait = std::min<std::chrono::milliseconds>(kFirstReconnectPause * 2, most);
  for (;;) {
    // Up, or lost again already: the connection thread's next round decides.
    if (link_.load() != e << 1) return;
    if (connectOnce(settledVersion_.load(), round) == 0 || stopped_.load()) return;
    if (round && attemptUnderWay()) {
      if (giveUpAttempt(e) != GiveUp::Replaced) return;
      ++e;
      continue;
    }
    if (pause(wait)) return;
    wait = std::min(wait * 2, most);
  }
}

void MQTTBus::onConnect() {
  // Runs on the client library's thread. Only queues requests, never waits for
  // them: the subscription thread sends them. The list is walked under the
  // requests' lock, so a Subscribe or Unsubscribe made meanwhile is queued
  // either before this pass or after it, never lost to a stale request.
  {
    std::lock_guard lk(laneM_);
    subQue_.Travsel(travselCall_);
  }
  {
    // An attempt of the connect thread that outlasted its wait may get
    // through during the pause that follows: wake it to report the
    // connection.
    std::lock_guard lk(stopM_);
    connectedSignal_ = true;
  }
  stopCv_.notify_all();
}

void MQTTBus::defaultTravselCall(const MQTTBusElemt& elem) {
  // Called by onConnect, which holds laneM_.
  requestLocked(elem.Topic, SubRequest{true, elem.MQoS});
}

void MQTTBus::requestLocked(const std::string& topic, SubRequest req) {
  if (laneStop_) return;
  auto [it, added] = lanePending_.try_emplace(topic, req);
  if (added) {
    laneOrder_.push_back(topic);
  } else {
    it->second = req;
  }
  if (laneSleeping_) laneCv_.notify_one();
}

void MQTTBus::Subscribe(const MQTTBusElemt& elem) {
  if (!started_.load()) return;
  if (!validTopic(elem.Topic)) {
    logger_->Error("refused to subscribe invalid topic: %v", printable(elem.Topic));
    return;
  }
  std::lock_guard lk(laneM_);
  subQue_.PushBack(elem);
  requestLocked(elem.Topic, SubRequest{true, elem.MQoS});
}

void MQTTBus::Unsubscribe(const std::vector<std::string>& topics) {
  if (!started_.load() || topics.empty()) return;
  std::vector<const std::string*> refused;
  {
    std::lock_guard lk(laneM_);
    for (const auto& t : topics) {
      subQue_.Remove(MQTTBusElemt{t, QosAtMostOnce, nullptr});
      // Never subscribed (Subscribe refuses them), and the broker would drop
      // the connection for it.
      if (validTopic(t)) {
        requestLocked(t, SubRequest{false, QosAtMostOnce});
      } else {
        refused.push_back(&t);
      }
    }
  }
  for (const std::string* t : refused) logger_->Error("refused to unsubscribe invalid topic: %v", printable(*t));
}

void MQTTBus::laneProc() {
  try {
    for (;;) {
      std::unordered_map<std::string, SubRequest> pending;
      std::vector<std::string> order;
      {
        std::unique_lock lk(laneM_);
        while (!laneStop_ && lanePending_.empty()) {
          laneSleeping_ = true;
          laneCv_.wait(lk);
          laneSleeping_ = false;
        }
        if (laneStop_) return;
        pending.swap(lanePending_);
        order.swap(laneOrder_);
      }
      sendRequests(order, pending);
    }
  } catch (const std::exception& e) {
    logger_->Error("mqtt subscription thread ended: %v", e.what());
  } catch (...) {
    logger_->Error("mqtt subscription thread ended: unknown error");
  }
}

void MQTTBus::sendRequests(const std::vector<std::string>& order,
                           std::unordered_map<std::string, SubRequest>& pending) {
  // In the order the topics were first asked for, each run of subscribes or of
  // unsubscribes as one request: what was asked for earlier reaches the broker
  // no later than what was asked for after it.
  for (size_t i = 0; i < order.size();) {
    const bool subscribe = pending[order[i]].subscribe;
    std::vector<std::string> topics;
    mqtt::iasync_client::qos_collection qos;
    for (; i < order.size() && topics.size() < kLaneBatch; ++i) {
      const SubRequest& r = pending[order[i]];
      if (r.subscribe != subscribe) break;
      topics.push_back(order[i]);
      qos.push_back(r.qos);
    }
    try {
      const uint64_t e = epoch();
      const auto box = client();
      // Not connected: the next on-connect pass sends the whole list, and
      // the broker has forgotten every subscription (clean session).
      if (!box || !box->client->is_connected()) return;
      auto collection = mqtt::string_collection::create(topics);
      mqtt::token_ptr tok =
          subscribe ? box->client->subscribe(collection, qos) : box->client->unsubscribe(collection);
      box->keep(tok);
      awaitLane(tok, e);
    } catch (const std::exception&) {
      // The connection dropped: the on-connect pass sends the list again.
    }
  }
}

void MQTTBus::awaitLane(const std::shared_ptr<mqtt::token>& tok, uint64_t e) {
  auto deadline = std::chrono::steady_clock::now() + kLaneAckWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (tok->wait_for(std::chrono::milliseconds(100))) return;
    // Its connection is gone: the on-connect pass of the next one sends the list.
    if (epoch() != e) return;
    std::lock_guard lk(laneM_);
    if (laneStop_) return;
  }
}

void MQTTBus::Publish(const std::string& topic, uint8_t qos, std::string content) {
  if (!started_.load()) {
    PrintLine("mqtt client does not exist!");
    return;
  }
  if (!validTopic(topic)) {
    logger_->Error("refused to publish to invalid topic: %v", printable(topic));
    return;
  }
  // Made while not connected, or with the outbox full: lost, and counted for
  // the send thread's Warning.
  const uint64_t link = link_.load();
  if (!(link & 1)) {
    lostOffline_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  MQTTSendMsg msg{topic, std::move(content), qos, link >> 1};
  const size_t cost = msgCost(msg);
  if (!outboxBudget_.TryTake(cost)) {
    lostOutboxFull_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (!outbox_->TryPut(std::move(msg))) {
    // The bus has stopped.
    outboxBudget_.Give(cost);
    lostOffline_.fetch_add(1, std::memory_order_relaxed);
  }
}

void MQTTBus::sendProc() {
  for (;;) {
    try {
      // Wakes now and then without work, so that a Warning on publications
      // lost while nothing is sent is written when it is due, and a
      // connection that stopped taking publications is found.
      SendBatch batch(*this, outbox_->TakeAllWaitFor(kIdleWake));
      checkStall();
      reportSendDrops();
      if (batch.empty() && outbox_->closed()) return;  // the bus is stopping
      while (!batch.empty()) {
        if (!sendFront(batch)) return;
      }
    } catch (const std::exception& e) {
      logger_->Error("mqtt send thread: %v", e.what());
    } catch (...) {
      logger_->Error("mqtt send thread: unknown error");
    }
  }
}

void MQTTBus::checkStall() {
  const uint64_t e = epoch();
  if (!window_->stalled(e, std::chrono::steady_clock::now(), completionLimit_) || !endEpoch(e)) return;
  logger_->Warning("mqtt client library did not report a publication to %v as sent within %v ms: the connection "
                   "is dropped",
                   url_, completionLimit_.count());
}

bool MQTTBus::sendFront(SendBatch& batch) {
  if (sendHook_) sendHook_(batch.front());
  PublishWindow::Id id = 0;
  while (id == 0) {
    const MQTTSendMsg& next = batch.front();
    // Made on a connection that is gone: never sent on the next one.
    if (next.epoch != epoch()) {
      batch.drop(lostWithConnection_);
      return true;
    }
    id = window_->acquire(kWindowWaitSlice, next.epoch, msgCost(next));
    if (id != 0) break;
    if (stopped_.load()) return false;
    checkStall();
    reportSendDrops();
  }
  MQTTSendMsg m = std::move(batch.front());
  batch.handedOn();  // the window holds its cost now, and gives it back
  try {
    std::shared_ptr<ClientBox> box;
    {
      // Checked together with the client: an epoch ends before its client is
      // replaced, so a publication of a lost connection never reaches the
      // next client.
      std::lock_guard lk(cltM_);
      if (m.epoch == epoch()) box = mqttClt_;
    }
    if (!box) {
      if (window_->cancel(id)) lostWithConnection_.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    box->keep(box->client->publish(mqtt::message::create(std::move(m.topic), std::move(m.payload), m.qos, false),
                                   PublishWindow::context(id), *window_));
  } catch (const mqtt::exception& ex) {
    // Refused: the connection is gone (the library found the loss before it
    // reported it), or the library holds too many.
    auto& reason = ex.get_return_code() == MQTTASYNC_DISCONNECTED ? lostWithConnection_ : lostRefused_;
    if (window_->cancel(id)) reason.fetch_add(1, std::memory_order_relaxed);
  } catch (const std::exception& e) {
    if (window_->cancel(id)) lostRefused_.fetch_add(1, std::memory_order_relaxed);
    logger_->Error("mqtt publication to %v failed: %v", url_, e.what());
  }
  return true;
}

uint64_t MQTTBus::lostSoFar(uint64_t& offline, uint64_t& full, uint64_t& withConnection, uint64_t& refused) const {
  offline = lostOffline_.load(std::memory_order_relaxed);
  full = lostOutboxFull_.load(std::memory_order_relaxed);
  withConnection = lostWithConnection_.load(std::memory_order_relaxed) + window_->lost();
  refused = lostRefused_.load(std::memory_order_relaxed) + window_->failed();
  return offline + full + withConnection + refused;
}

void MQTTBus::reportSendDrops() {
  uint64_t offline = 0, full = 0, withConnection = 0, refused = 0;
  const uint64_t all = lostSoFar(offline, full, withConnection, refused);
  uint64_t since = 0;
  if (!sendReport_.due(all, reportEvery_, since)) return;
  logger_->Warning("mqtt publications to %v lost: %v (%v in all: %v made while not connected, %v with the outbox "
                   "full, %v lost with the connection, %v refused or failed in the client library)",
                   url_, since, all, offline, full, withConnection, refused);
}

uint64_t MQTTBus::sentForTest() const { return window_->sent(); }

std::pair<size_t, size_t> MQTTBus::storeForTest() const {
  const auto box = client();
  return {box ? box->store.size() : 0, MemoryStore::alive()};
}

size_t MQTTBus::tokensForTest() const {
  const auto box = client();
  return box ? box->tokens.size() : 0;
}

std::pair<size_t, uint64_t> MQTTBus::outboxForTest() const {
  uint64_t offline = 0, full = 0, withConnection = 0, refused = 0;
  return {outboxBudget_.used.load(), lostSoFar(offline, full, withConnection, refused)};
}

void MQTTBus::subscribedTopicProc(MQTTRecvMsg msg) {
  // Runs on the library's delivery thread, which serves every bus of the
  // process: it must never wait here. Past the bound the message is dropped and
  // counted; the receive thread reports the drops.
  const size_t cost = msgCost(msg);
  if (!backlog_.TryTake(cost)) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (!mqttRecvChan_->TryPut(std::move(msg))) backlog_.Give(cost);
}

void MQTTBus::reportDrops() {
  const uint64_t dropped = dropped_.load(std::memory_order_relaxed);
  uint64_t since = 0;
  if (!recvReport_.due(dropped, reportEvery_, since)) return;
  logger_->Warning("mqtt receive queue of %v is full: %v messages dropped (%v in all)", url_, since, dropped);
}

void MQTTBus::topicProc() {
  try {
    for (;;) {
      // Wakes now and then, so that a Warning on drops is written when due.
      std::deque<MQTTRecvMsg> batch = mqttRecvChan_->TakeAllWaitFor(kIdleWake);
      reportDrops();
      if (batch.empty() && mqttRecvChan_->closed()) return;  // the bus is stopping
      while (!batch.empty()) {
        if (stopped_.load(std::memory_order_relaxed)) return;
        const size_t cost = msgCost(batch.front());
        {
          MQTTRecvMsg msg = std::move(batch.front());
          batch.pop_front();
          dispatchMsg(msg);
        }
        backlog_.Give(cost);
      }
    }
  } catch (const std::exception& e) {
    logger_->Error("mqtt receive thread ended: %v", e.what());
  } catch (...) {
    logger_->Error("mqtt receive thread ended: unknown error");
  }
}

void MQTTBus::dispatchMsg(const MQTTRecvMsg& msg) {
  std::optional<MQTTBusElemt> elem = subQue_.FindElemt(msg.topic);
  if (!elem || !elem->Proc) return;
  try {
    elem->Proc(msg.topic, msg.payload);
  } catch (const std::exception& e) {
    logger_->Error("handler of %v failed: %v", printable(msg.topic), e.what());
  } catch (...) {
    logger_->Error("handler of %v failed: unknown error", printable(msg.topic));
  }
}

std::shared_ptr<MQTTConf> MQTTBus::GetConf() const { return conf_; }

bool MQTTBus::IsConnected() const { return (link_.load() & 1) != 0; }

}  // namespace vemtar
