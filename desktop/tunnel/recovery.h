#pragma once
// What a tunnel changed on this computer beyond its adapter (the server
// route, DNS kept outside the adapter, the firewall), kept on disk before each
// change, so that a service that never cleaned up (killed, crashed, the power
// gone) has the computer put back by the next service start.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/ipaddr.h"
#include "platform/tunnelnet.h"

namespace heron {

// A host route to the server through the uplink.
struct keptRoute {
  uint64_t luid = 0;
  ipPrefix dest;
  ipAddr nextHop;
  bool operator==(const keptRoute& o) const {
    return luid == o.luid && dest.addr == o.dest.addr && dest.bits == o.dest.bits && nextHop == o.nextHop;
  }
};

struct changeRecord {
  std::vector<keptRoute> routes;
  std::vector<dnsKept> dns;
  bool firewall = false;
  bool empty() const { return routes.empty() && dns.empty() && !firewall; }
  bool operator==(const changeRecord&) const = default;
};

// The record's file name in the service's folder, and the most it may hold.
inline constexpr const char* kRecordName = "changes.json";
inline constexpr size_t kRecordLimit = 256 * 1024;

std::string recordText(const changeRecord& r);
// Read strictly: entries that are damaged or could not be ours (a route that
// is not a host route, a DNS place without text) are left out, and the first
// problem is named; what remains is safe to undo.
struct readRecord {
  changeRecord rec;
  std::string problem;  // empty when the whole text was well formed
};
readRecord parseRecord(std::string_view text);

// Where the record lives: a folder that only the service can write.
class recordStore {
 public:
  virtual ~recordStore() = default;
  // The record's text; nullopt when there is none (or none readable).
  virtual std::optional<std::string> read() = 0;
  // Replaces the record atomically, on disk before it returns.
  virtual Error write(const std::string& text) = 0;
  virtual void remove() = 0;
};
// The service's own folder: on Linux its run folder (HERON_SERVICE_RUN, root's
// alone, as the service layer checked it), on Windows the install folder.
std::expected<std::unique_ptr<recordStore>, Error> serviceRecordStore();

// The record of one tunnel run. Each note is on disk before the change it
// names is made; a note that cannot be kept is an error, and the change is
// then not made.
class changeLog {
 public:
  // No store: nothing is kept (a tunnel run by a test or a tool).
  changeLog() = default;
  explicit changeLog(recordStore& store) : store_(&store) {}
  // A store that could not be opened: every note fails with why.
  explicit changeLog(Error broken) : broken_(std::move(broken)) {}

  Error addRoute(const keptRoute& r);
  // After the route went.
  void dropRoute(const keptRoute& r);
  Error addDNS(const std::vector<dnsKept>& d);
  Error firewall();
  // The tunnel's own clean-up has run: nothing is left to undo.
  void done();
  const changeRecord& record() const { return rec_; }

 private:
  Error save();
  recordStore* store_ = nullptr;
  Error broken_;
  changeRecord rec_;
};

// At a service start: undoes what the record left by an earlier run names
// (the routes named exactly, DNS only where it still holds our text, the
// firewall lowered), then removes the record. Gives what was wrong with it,
// empty when it was whole or absent.
std::string undoLeftovers(recordStore& store, tunnelNet& net);

// Development builds: when HERON_FAULT_AFTER names this step, the process
// ends here at once, as if the power went (nothing in a build that ships).
void faultPoint(const char* step);

}  // namespace heron
