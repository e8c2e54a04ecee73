#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "iutils/common/bqueue.h"
#include "iutils/common/smallmutex.h"
#include "iutils/json/jsonrec.h"

namespace vemtar {

class IBleMgmt;

// One AP's sighting of a device: an element of the scan list and of the best-AP text.
struct BleScanApNode {
  std::string ApMac;
  int64_t Rssi = 0;
  std::string Data;
  int64_t ScanningTime = 0;  // Unix time, s
};
VEMTAR_JSON_RECORD(BleScanApNode, ApMac, Rssi, Data, ScanningTime)

// One record of an AP's scan report (the report is a JSON array of them).
struct ScanMessJson {
  std::string DevMac;
  int64_t Rssi = 0;
  std::string Data;
  int64_t AddrType = 0;   // accepted, not used
  int64_t EventType = 0;  // accepted, not used
  std::string Name;
};
VEMTAR_JSON_RECORD(ScanMessJson, DevMac, Rssi, Data, AddrType, EventType, Name)

// Decodes a scan report leniently, as json::Decode would, its error aside: a
// payload that is not well-formed JSON, or not an array, yields no record; an
// element that is not an object is an empty record; a field whose value has
// the wrong type keeps what it had. A streaming parser instead of a document
// tree: this runs for every report on the gateway bus's one receive thread.
std::vector<ScanMessJson> DecodeScanReport(std::string_view payload);

// One device in the scan list.
struct BleScanNode {
  std::string Mac;
  std::string Name;
  std::vector<BleScanApNode> Aplist;
};
VEMTAR_JSON_RECORD(BleScanNode, Mac, Name, Aplist)

// The scan list: the published payload and the content of the state file.
struct BleScanList {
  std::vector<BleScanNode> BleScanDevList;
};
VEMTAR_JSON_RECORD(BleScanList, BleScanDevList)

// The best-AP text handed to TCP listeners; ApNode holds exactly one entry.
struct BleDevNodeEvt {
  std::string BleMac;
  std::string BleName;
  std::vector<BleScanApNode> ApNode;
};
VEMTAR_JSON_RECORD(BleDevNodeEvt, BleMac, BleName, ApNode)

// The compact JSON of the records above, the same bytes json::Encode gives,
// written straight into a text: the scan list of a large table is tens of
// megabytes, which a document tree would multiply.
void AppendBleScanApNode(std::string& out, std::string_view apMac, int64_t rssi, std::string_view data,
                         int64_t scanningTime);
std::string EncodeBleDevNodeEvt(const BleDevNodeEvt& evt);

// One sample of a window.
struct ScanMess {
  int64_t Rssi = 0;
};

// The samples of one list of a window, in arrival order. Only how many there
// are and the latest are ever read, so only those are kept, packed: a table of
// many devices stays small.
class ScanMessList {
 public:
  void push_back(ScanMess m) {
    last_ = m.Rssi;
    ++count_;
  }
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  ScanMess back() const { return ScanMess{last_}; }
  void clear() { last_ = 0, count_ = 0; }

 private:
  int64_t last_ = 0;
  uint32_t count_ = 0;
} __attribute__((packed));

// AP MAC texts kept once for the life of the process; only MACs of managed
// APs get here, so the set stays as small as the AP table has ever been.
const std::string* InternApMac(std::string_view mac);

// The sample window of one device at one AP. Only the current list takes
// samples and the window pass empties it before it switches lists, so the
// other list is always empty.
struct ScanListPerAp {
  const std::string* ApMac = nullptr;  // interned
  ScanMessList list1;
  ScanMessList list2;
  int32_t CurrentList = 1;
  std::string Data;          // of the latest record from this AP
  int64_t ScanningTime = 0;  // Unix time of that record, s

  ScanMessList& current() { return CurrentList == 1 ? list1 : list2; }
  const ScanMessList& current() const { return CurrentList == 1 ? list1 : list2; }
  bool hasSamples() const { return !list1.empty() || !list2.empty(); }
};

// A sample queue entry: one record taken in. The queue only bounds how far the
// intake runs ahead of the best-AP pass, which discards its entries unread, so
// an entry keeps the sighting without the record's Data (the AP's window holds
// the latest Data): a copy of it per queued record would cost more than all the
// rest of a device.
struct BleScanSample {
  const std::string* ApMac = nullptr;  // interned
  int64_t Rssi = 0;
  int64_t ScanningTime = 0;
};

// The scan list under construction, kept as its JSON text (a BleScanList).
class BleScanListText {
 public:
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  // Makes room for a list of about the last one's size before the walk, in
  // huge pages where the kernel has them: filled at once, a list of tens of
  // megabytes would otherwise cost thousands of page faults under the lock.
  void prepare();
  // Ends a pass that listed nothing: the room goes, and the next pass makes none.
  void discard();
  // The text to append the JSON of one more BleScanNode to.
  std::string& nextNode();
  // The finished text; the list is empty afterwards.
  std::string take();

 private:
  std::string text_;
  size_t count_ = 0;
  size_t lastSize_ = 0;
};

// One BLE device. Shared: the table holds it and the intake and the passes
// hand it around, so it stays valid for a thread that still holds it after the
// window pass has deleted it. MacAddr and MsgChan never change; every other
// field is read and written under mu. The table lock is always taken before mu,
// and no thread waits for room in MsgChan while it holds either.
class BleDevNode {
 public:
  BleDevNode(std::string mac, std::string name, size_t chanLen)
      : MacAddr(std::move(mac)), MsgChan(chanLen), Name(std::move(name)) {}
  BleDevNode(const BleDevNode&) = delete;
  BleDevNode& operator=(const BleDevNode&) = delete;

  const std::string MacAddr;             // the table key, as the AP reported it
  BoundedQueue<BleScanSample> MsgChan;  // emptied by the best-AP pass

  mutable SmallMutex mu;  // guards the fields below
  bool deleted_ = false;  // the window pass took it out of the table
  std::string Name;
  int64_t LastTime = 0;                  // tick of the latest record
  std::vector<ScanListPerAp> MessArray;  // one window per AP, in order of first report
};

// What the best-AP pass keeps of one device: its strongest sighting since the
// last window pass, with that window's Data. One flat record per device, so a
// pass over a large table leaves no crowd of small allocations behind.
struct BleBestSummary {
  std::shared_ptr<BleDevNode> dev;  // for its MacAddr
  std::string Name;
  const std::string* ApMac = nullptr;
  int64_t Rssi = 0;
  std::string Data;
  int64_t ScanningTime = 0;
};

// The BLE device table: device MAC (exact text) to device, under one
// read-write lock. The intake's look-ups take it shared, its inserts and the
// two passes' walks exclusive.
class BleDevNodeHash {
 public:
  using Ptr = std::shared_ptr<BleDevNode>;

  // The device stored under mac, or none.
  Ptr GetNode(const std::string& mac) const;
  // Creates a device with an empty window list and a sample queue of chanLen
  // and stores it under mac. Only the intake thread adds, after GetNode found
  // nothing; an entry already there is kept and returned.
  Ptr AddNode(const std::string& mac, const std::string& name, size_t chanLen);

  // One window pass for mgmt: ageing, summary of every device with samples
  // into blelist, the flip; then mgmt sends the scan list out. Returns how
  // many devices it deleted.
  size_t Select_CurrList(IBleMgmt& mgmt, BleScanListText& blelist);

  // The best-AP pass's walk: a summary of every device that has samples into
  // list, and every device into devices (their queues are emptied afterwards).
  void CollectSummaries(std::vector<BleBestSummary>& list, std::vector<Ptr>& devices);

  size_t size() const;

 private:
  mutable std::shared_mutex mu_;  // the table lock; guards devnodes
  // Keys view the MacAddr of their own device.
  std::unordered_map<std::string_view, Ptr> devnodes;
};

// Adds the device's summary (latest Rssi per window with samples, Data left
// empty) to blelist when one of its windows has samples. Needs dev.mu.
void GW_BleScanningSum(const BleDevNode& dev, BleScanListText& blelist);

// Appends the device's summary to list when one of its windows has samples:
// of its sightings (one per window with samples: latest Rssi, the window's Data
// and ScanningTime), the one BleScanAPRssiZ_A orders first. Needs dev.mu.
void GW_BleScanningToGrpc(const std::shared_ptr<BleDevNode>& dev, std::vector<BleBestSummary>& list);

// Orders sightings by Rssi, highest first.
struct BleScanAPRssiZ_A {
  template <class A, class B>
  bool operator()(const A& a, const B& b) const { return a.Rssi > b.Rssi; }
};

}  // namespace vemtar
