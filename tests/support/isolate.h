#pragma once

#include <string>
#include <vector>

namespace vemtar::test {

// Private /tmp and /etc for the real binary, so that the state files it keeps
// under fixed paths ("/tmp/...", "/etc/config/...") land in test directories
// instead of the machine's own: the command runs in a mount namespace of its
// own where privateTmp is mounted over /tmp and privateEtc over /etc. privateEtc
// gets a copy of /etc at every call, all but config/: the machine's own state
// files stay out, and those the binary wrote there stay for its next start.
// Each path in keep that lies under /tmp (the program directory) stays
// reachable at its usual path.
// Needs root, as the tests in CI run.
std::vector<std::string> inPrivateRoot(const std::vector<std::string>& argv, const std::string& privateTmp,
                                       const std::string& privateEtc, const std::vector<std::string>& keep = {});

// Whether this process may make such a namespace (root and unshare(1) work).
bool privateRootAvailable();

}  // namespace vemtar::test
