#include "vemtar/service/blenodes.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <unordered_set>

#include <rapidjson/error/error.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "iutils/common/common.h"
#include "vemtar/service/mgmtedble.h"

namespace vemtar {

// ------------------------------------------------------------ JSON text

namespace {

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

void AppendBleScanApNode(std::string& out, std::string_view apMac, int64_t rssi, std::string_view data,
                         int64_t scanningTime) {
  out += "{\"ApMac\":";
  json::AppendString(out, apMac);
  out += ",\"Rssi\":";
  appendInt(out, rssi);
  out += ",\"Data\":";
  json::AppendString(out, data);
  out += ",\"ScanningTime\":";
  appendInt(out, scanningTime);
  out += '}';
}

std::string EncodeBleDevNodeEvt(const BleDevNodeEvt& evt) {
  std::string out;
  out.reserve(128 + evt.BleMac.size() + evt.BleName.size());
  out += "{\"BleMac\":";
  json::AppendString(out, evt.BleMac);
  out += ",\"BleName\":";
  json::AppendString(out, evt.BleName);
  out += ",\"ApNode\":[";
  for (size_t i = 0; i < evt.ApNode.size(); ++i) {
    if (i) out += ',';
    const auto& ap = evt.ApNode[i];
    AppendBleScanApNode(out, ap.ApMac, ap.Rssi, ap.Data, ap.ScanningTime);
  }
  out += "]}";
  return out;
}

void BleScanListText::prepare() {
  if (count_ != 0 || lastSize_ == 0) return;
  text_.reserve(lastSize_ + lastSize_ / 8);
  AdviseHugePages(text_.data(), text_.capacity());
}

void BleScanListText::discard() {
  if (count_ != 0) return;
  std::string().swap(text_);
  lastSize_ = 0;
}

std::string& BleScanListText::nextNode() {
  if (count_++ == 0) {
    text_ = "{\"BleScanDevList\":[";
  } else {
    text_ += ',';
  }
  return text_;
}

std::string BleScanListText::take() {
  std::string out;
  if (count_ == 0) {
    out = "{\"BleScanDevList\":[]}";
  } else {
    text_ += "]}";
    lastSize_ = text_.size();
    out.swap(text_);
  }
  count_ = 0;
  return out;
}

// ------------------------------------------------------------ scan reports

namespace {

// Fills records from the SAX events of one report. Depth 1 is inside the
// top-level array, depth 2 inside one of its objects; values nested deeper
// belong to no field. Every key is applied in document order, so of repeated
// keys the later one wins, unless its value has the wrong type.
class ScanReportHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ScanReportHandler> {
 public:
  explicit ScanReportHandler(std::vector<ScanMessJson>& out) : out_(out) {}

  bool Null() { return other(); }
  bool Bool(bool) { return other(); }
  bool Int(int v) { return integer(v); }
  bool Int64(int64_t v) { return integer(v); }
  bool Uint(unsigned v) { return integer(static_cast<int64_t>(v)); }
  bool Uint64(uint64_t v) {
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return other();
    return integer(static_cast<int64_t>(v));
  }
  bool Double(double) { return other(); }
  bool String(const char* s, rapidjson::SizeType len, bool) {
    if (hasSurrogate(s, len)) return false;
    if (std::string* f = textField()) f->assign(s, len);
    return other();
  }
  bool Key(const char* s, rapidjson::SizeType len, bool) {
    if (hasSurrogate(s, len)) return false;
    if (depth_ == 2 && inRecord_) field_ = fieldOf(std::string_view(s, len));
    return true;
  }
  bool StartObject() {
    field_ = kNone;
    if (depth_ == 1) {
      out_.emplace_back();
      inRecord_ = true;
    }
    ++depth_;
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    if (--depth_ == 1) inRecord_ = false;
    return true;
  }
  bool StartArray() {
    field_ = kNone;
    if (depth_ == 0) rootArray_ = true;
    else if (depth_ == 1) out_.emplace_back();
    ++depth_;
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    --depth_;
    return true;
  }

  bool rootArray() const { return rootArray_; }

 private:
  enum FieldId { kNone = -1, kDevMac, kRssi, kData, kAddrType, kEventType, kName };

  static FieldId fieldOf(std::string_view key) {
    static constexpr std::pair<std::string_view, FieldId> names[] = {
        {"DevMac", kDevMac}, {"Rssi", kRssi}, {"Data", kData}, {"AddrType", kAddrType}, {"EventType", kEventType},
        {"Name", kName}};
    for (const auto& [name, id] : names) {
      if (name.size() != key.size()) continue;
      bool same = true;
      for (size_t i = 0; i < key.size() && same; ++i) {
        char a = key[i], b = name[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        same = a == b;
      }
      if (same) return id;
    }
    return kNone;
  }
  // The parser lets a lone low-surrogate escape through as the bytes ED B0-BF;
  // such text is no Unicode and the record decoder refuses it. Raw bytes of that
  // form never get here: the encoding check refuses them first.
  static bool hasSurrogate(const char* s, size_t len) {
    for (const char* p = s; (p = static_cast<const char*>(std::memchr(p, '\xed', len - (p - s)))) != nullptr; ++p)
      if (p + 1 < s + len && static_cast<unsigned char>(p[1]) >= 0xa0) return true;
    return false;
  }
  bool atField() const { return depth_ == 2 && inRecord_ && field_ != kNone; }
  std::string* textField() {
    if (!atField()) return nullptr;
    ScanMessJson& r = out_.back();
    switch (field_) {
      case kDevMac: return &r.DevMac;
      case kData: return &r.Data;
      case kName: return &r.Name;
      default: return nullptr;
    }
  }
  // A value has been read: at depth 1 it is an element of its own (an empty
  // record unless it opened an object); a field keeps it only when its type fits.
  bool other() {
    if (depth_ == 1) out_.emplace_back();
    field_ = kNone;
    return true;
  }
  bool integer(int64_t v) {
    if (atField()) {
      ScanMessJson& r = out_.back();
      if (field_ == kRssi) r.Rssi = v;
      else if (field_ == kAddrType) r.AddrType = v;
      else if (field_ == kEventType) r.EventType = v;
    }
    return other();
  }

  std::vector<ScanMessJson>& out_;
  int depth_ = 0;
  bool rootArray_ = false;
  bool inRecord_ = false;
  FieldId field_ = kNone;  // of the last key at depth 2
};

constexpr unsigned kScanReportFlags = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag;

// Whether the parser refuses this JSON number for its range alone. It does so
// on a positive exponent past 308 plus the fraction digits it counts, whatever
// the digits before it ("0e400" and "0.0e310" too, though they are zero), and
// on an integer part that has reached a tenth of the largest double while
// digits still follow. The parser itself decides, on the number alone, so that
// the retry sets aside exactly what it refuses.
bool refusedForRange(const std::string& token) {
  rapidjson::BaseReaderHandler<> ignore;
  rapidjson::MemoryStream ms(token.data(), token.size());
  rapidjson::Reader reader;
  return reader.Parse<kScanReportFlags>(ms, ignore).Code() == rapidjson::kParseErrorNumberTooBig;
}

}  // namespace

std::vector<ScanMessJson> DecodeScanReport(std::string_view payload) {
  std::vector<ScanMessJson> out;
  // A byte-order mark at the very start is skipped, as the record decoder does.
  if (payload.starts_with("\xef\xbb\xbf")) payload.remove_prefix(3);
  // The parser would take a NUL byte for the end of the text.
  if (payload.find('\0') != std::string_view::npos || json::detail::tooDeep(payload)) return out;
  auto parse = [&out](std::string_view text) {
    out.clear();
    ScanReportHandler handler(out);
    rapidjson::MemoryStream ms(text.data(), text.size());
    rapidjson::Reader reader;
    const rapidjson::ParseResult result = reader.Parse<kScanReportFlags>(ms, handler);
    if (result.IsError() || !handler.rootArray()) out.clear();
    return result.Code();
  };
  // Rare: a number the parser refuses for its range fails the parse. Parsed
  // once more with such numbers set to zero: where no field takes them they
  // are ignored, and a field takes no fraction anyway.
  if (parse(payload) == rapidjson::kParseErrorNumberTooBig) {
    std::vector<json::detail::OverflowNumber> found;
    parse(json::detail::withoutOverflows(payload, found, refusedForRange));
  }
  return out;
}

// ------------------------------------------------------------ AP MACs

const std::string* InternApMac(std::string_view mac) {
  static std::mutex mu;  // guards macs
  static auto* macs = new std::unordered_set<std::string>();  // never freed: windows point into it
  std::lock_guard lk(mu);
  return &*macs->emplace(mac).first;
}

// ------------------------------------------------------------ summaries

void GW_BleScanningSum(const BleDevNode& dev, BleScanListText& blelist) {
  bool any = false;
  for (const auto& w : dev.MessArray) any = any || w.hasSamples();
  if (!any) return;
  std::string& out = blelist.nextNode();
  out += "{\"Mac\":";
  json::AppendString(out, dev.MacAddr);
  out += ",\"Name\":";
  json::AppendString(out, dev.Name);
  out += ",\"Aplist\":[";
  bool first = true;
  for (const auto& w : dev.MessArray) {
    if (!w.hasSamples()) continue;
    if (!first) out += ',';
    first = false;
    AppendBleScanApNode(out, *w.ApMac, w.current().back().Rssi, "", w.ScanningTime);
  }
  out += "]}";
}

void GW_BleScanningToGrpc(const std::shared_ptr<BleDevNode>& dev, std::vector<BleBestSummary>& list) {
  const ScanListPerAp* best = nullptr;
  BleScanAPRssiZ_A before;
  for (const auto& w : dev->MessArray) {
    if (!w.hasSamples()) continue;
    // Of equal ones the first stays: which of them wins is not specified.
    if (!best || before(w.current().back(), best->current().back())) best = &w;
  }
  if (!best) return;
  list.push_back(BleBestSummary{dev, dev->Name, best->ApMac, best->current().back().Rssi, best->Data, best->ScanningTime});
}

// ------------------------------------------------------------ table

namespace {

void checkMac(const std::string& mac) {
  if (!IsValidMac(mac)) PrintLine("Invalid mac addr:  " + mac);
}

}  // namespace

BleDevNodeHash::Ptr BleDevNodeHash::GetNode(const std::string& mac) const {
  checkMac(mac);
  std::shared_lock lk(mu_);
  auto it = devnodes.find(mac);
  return it == devnodes.end() ? nullptr : it->second;
}

BleDevNodeHash::Ptr BleDevNodeHash::AddNode(const std::string& mac, const std::string& name, size_t chanLen) {
  checkMac(mac);
  auto dev = std::make_shared<BleDevNode>(mac, name, chanLen);
  std::unique_lock lk(mu_);
  auto [it, inserted] = devnodes.try_emplace(std::string_view(dev->MacAddr), dev);
  return it->second;
}

size_t BleDevNodeHash::size() const {
  std::shared_lock lk(mu_);
  return devnodes.size();
}

size_t BleDevNodeHash::Select_CurrList(IBleMgmt& mgmt, BleScanListText& blelist) {
  std::vector<Ptr> gone;
  blelist.prepare();
  {
    std::unique_lock lk(mu_);
    const int64_t now = mgmt.systick();
    for (auto it = devnodes.begin(); it != devnodes.end();) {
      Ptr dev = it->second;  // keeps the device while it leaves the table
      std::lock_guard dl(dev->mu);
      if (now - dev->LastTime > IBleMgmt::kAgeLimit) {
        dev->deleted_ = true;
        it = devnodes.erase(it);
        gone.push_back(dev);
      } else {
        ++it;
      }
      // Also of a device deleted just now: its last samples are still reported.
      GW_BleScanningSum(*dev, blelist);
      for (auto& w : dev->MessArray) {
        w.current().clear();
        w.CurrentList = w.CurrentList == 1 ? 2 : 1;
      }
    }
  }
  // What still waits in their queues goes with them; this also frees an intake
  // that waits for room in one of them.
  for (const auto& dev : gone) dev->MsgChan.DropAll();
  // The file and the publication come after the table is free again, so the
  // intake does not wait for them; only this thread sends lists, in order.
  if (blelist.empty()) blelist.discard();
  mgmt.GW_PubBleList(blelist);
  return gone.size();
}

void BleDevNodeHash::CollectSummaries(std::vector<BleBestSummary>& list, std::vector<Ptr>& devices) {
  // Room for about as many as there are, made before the walk.
  size_t expect = size() + size() / 16;
  devices.reserve(expect);
  AdviseHugePages(devices.data(), expect * sizeof(Ptr));
  list.reserve(expect);
  AdviseHugePages(list.data(), expect * sizeof(BleBestSummary));
  std::unique_lock lk(mu_);
  for (const auto& [key, dev] : devnodes) {
    devices.push_back(dev);
    std::lock_guard dl(dev->mu);
    GW_BleScanningToGrpc(dev, list);
  }
}

}  // namespace vemtar
