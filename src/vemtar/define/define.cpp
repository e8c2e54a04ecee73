/*
 * Builds bus topics from command levels and an id, and takes an AP's MAC back out of a per-AP
 * topic by length alone.
 */
#include "vemtar/define/define.h"

namespace vemtar {

std::string FormVemtarCmd(const std::string& first, const std::string& second, const std::string& third,
                          const std::string& id) {
  std::string cmd = first;
  if (!second.empty()) {
    cmd += "/";
    cmd += second;
    if (!third.empty()) {
      cmd += "/";
      cmd += third;
    }
  }
  if (!id.empty()) {
    cmd += "/";
    cmd += id;
  }
  return cmd;
}

bool ApMacOfTopic(std::string_view topic, std::string_view cmd, std::string& apMac) {
  // For example, cmd "iotheartbeat" (12 chars) gives a prefix of 13, so "iotheartbeat/AA" yields
  // "AA" and a 13-char topic yields "".
  size_t prefix = cmd.size() + 1;
  if (topic.size() < prefix) return false;
  apMac = topic.substr(prefix);
  return true;
}

}  // namespace vemtar
