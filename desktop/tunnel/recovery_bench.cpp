// What keeping the record costs a bring-up: one durable write of a typical
// record (file and folder synced) in a root-only folder on a disk (/var/tmp,
// as the service's folder under /var/lib would be), as each of the three
// changes beyond the adapter makes one.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/ipaddr.h"
#include "platform/sys.h"
#include "tunnel/recovery.h"

namespace heron {
namespace {

struct runFolder {
  std::string path = (std::filesystem::path("/var/tmp") / "heron-rec-bench.XXXXXX").string();
  bool ok = false;
  runFolder() {
    ok = geteuid() == 0 && mkdtemp(path.data()) != nullptr;
    if (ok) setenv("HERON_SERVICE_RUN", path.c_str(), 1);
  }
  ~runFolder() {
    std::error_code ec;
    if (ok) std::filesystem::remove_all(path, ec);
    unsetenv("HERON_SERVICE_RUN");
  }
};

void BM_RecordWrite(benchmark::State& state) {
  runFolder dir;
  auto store = dir.ok ? serviceRecordStore() : std::unexpected(Error("needs root"));
  if (!store) {
    state.SkipWithError(store.error().msg.c_str());
    return;
  }
  changeRecord r;
  r.routes = {{3, *parsePrefix("203.0.113.5/32"), *parseIP("192.168.1.1")}};
  r.dns = {{"/etc/resolv.conf", std::string("nameserver 192.168.1.1\nsearch lan\n"), "nameserver 10.200.0.1\n"}};
  r.firewall = true;
  const std::string text = recordText(r);
  for (auto _ : state)
    if ((*store)->write(text)) state.SkipWithError("write failed");
  state.SetLabel(std::to_string(text.size()) + " bytes");
}
BENCHMARK(BM_RecordWrite)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace heron
