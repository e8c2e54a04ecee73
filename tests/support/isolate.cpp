#include "support/isolate.h"

#include <unistd.h>

#include <filesystem>

#include "support/process.h"

namespace vemtar::test {

namespace {

// $1 private tmp, $2 private etc, $3 number of kept paths, then the kept paths,
// then the command. /etc is mounted first: the private directories may lie
// under the real /tmp, which the second mount hides. The machine's config/
// may hold the state files of a service installed there, which the binary
// would take for its own: it is left out.
constexpr const char* kScript = R"sh(
set -e
t="$1"; e="$2"; n="$3"; shift 3
find /etc -mindepth 1 -maxdepth 1 ! -path /etc/config -exec cp -a -t "$e/" {} +
mkdir -p "$e/config"
i=0
while [ "$i" -lt "$n" ]; do
  k="$1"; shift
  case "$k" in
    /tmp/*) mkdir -p "$t/${k#/tmp/}"; mount --bind "$k" "$t/${k#/tmp/}" ;;
  esac
  i=$((i + 1))
done
mount --bind "$e" /etc
mount --rbind "$t" /tmp
exec "$@"
)sh";

}  // namespace

std::vector<std::string> inPrivateRoot(const std::vector<std::string>& argv, const std::string& privateTmp,
                                       const std::string& privateEtc, const std::vector<std::string>& keep) {
  // The binary the program directory links to must stay reachable too, also
  // when the checkout itself lies under /tmp.
  std::vector<std::string> kept = keep;
  kept.push_back(std::filesystem::path(VEMTAR_BINARY).parent_path().string());
  std::vector<std::string> out = {"/usr/bin/unshare", "--mount", "--propagation", "private", "--",
                                  "/bin/sh",          "-c",      kScript,         "sh",      privateTmp,
                                  privateEtc,         std::to_string(kept.size())};
  out.insert(out.end(), kept.begin(), kept.end());
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

bool privateRootAvailable() {
  if (::geteuid() != 0) return false;
  auto r = runProgram({"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/true"});
  return r.exitCode == 0;
}

}  // namespace vemtar::test
