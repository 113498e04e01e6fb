/*
 * Measures how quickly each listed server accepts a TCP connection on port 443, and publishes the
 * results into the shared app state. pingCycle copies the server list under the app mutex and
 * starts one thread per server. Each thread's probe times three handshakes through the swappable
 * hooks and writes its best time into a fresh map, guarded by a local mutex. Once every thread has
 * joined, the whole map replaces the old one under the app mutex. pinger repeats cycles forever
 * and sleeps through the hooks, so tests can end its loop.
 */
#include "connection/pinger.h"

#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/state.h"
#include "core/tasks.h"
#include "platform/net.h"

namespace heron {

using std::chrono::milliseconds;

pingHooks& pingerHooks() {
  // Built once and handed out by reference, so a test that overwrites a field changes what every
  // later probe and sleep uses.
  static pingHooks h{
      .touch = [](const std::string& address,
                  milliseconds limit) { return net::touchTCP(address, int(limit.count())); },
      .now = [] { return std::chrono::steady_clock::now(); },
      .sleep = [](milliseconds d) { std::this_thread::sleep_for(d); },
  };
  return h;
}

std::string probeAddress(const std::string& endpoint) {
  // A colon means an IPv6 literal, which must be bracketed before a port can follow.
  if (endpoint.find(':') != std::string::npos) return "[" + endpoint + "]:443";
  return endpoint + ":443";
}

int64_t probe(const server& s) {
  auto& h = pingerHooks();
  int64_t best = 0;
  for (int i = 0; i < 3; i++) {
    auto start = h.now();
    if (!h.touch(probeAddress(s.Endpoint), milliseconds(3000))) continue;
    int64_t ms = std::chrono::duration_cast<milliseconds>(h.now() - start).count();
    // A sub-millisecond answer is clamped to 1, so 0 keeps meaning unreachable.
    if (ms < 1) ms = 1;
    if (best == 0 || ms < best) best = ms;
  }
  return best;
}

size_t pingCycle() {
  auto& a = A();
  std::shared_ptr<const std::vector<server>> list;
  {
    std::lock_guard l(a.mu);
    // Copying the shared pointer keeps the list alive after the lock is released.
    list = a.st.Servers;
  }
  auto table = std::make_shared<std::map<std::string, int64_t>>();
  size_t n = list ? list->size() : 0;
  {
    std::mutex tableMu;
    // Every probe runs at once; leaving the block joins them all, so the
    // table is published only when it is complete.
    std::vector<std::jthread> probes;
    probes.reserve(n);
    for (size_t i = 0; i < n; i++) {
      probes.emplace_back([&, s = (*list)[i]] {
        caught([&] {
          int64_t best = probe(s);
          std::lock_guard l(tableMu);
          (*table)[s.ID] = best;
        });
      });
    }
  }
  std::lock_guard l(a.mu);
  a.st.Pings = std::move(table);
  return n;
}

void pinger() {
  for (;;) {
    size_t n = 0;
    // A cycle that failed (no thread for a probe) is tried again later.
    caught([&] { n = pingCycle(); });
    pingerHooks().sleep(milliseconds(n > 0 ? 20000 : 3000));
  }
}

}  // namespace heron
