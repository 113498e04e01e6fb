#pragma once
// The tunnel's firewall on the Windows Filtering Platform. The filter set for
// a plan is plain data (filtersFor), so it can be checked row by row; the
// session only translates rows into the engine's records and adds them in one
// transaction, under a provider and sublayer of fixed keys. The filters are
// not dynamic: a process that ends without lowering them leaves them in
// force (blocked, not open) until the next lower, from whichever process, or
// a restart of the system, since they are not persistent either.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/ipaddr.h"
#include "platform/tunnelnet.h"

namespace heron::win {
struct fwpuclntFns;
}

namespace heron::wfp {

// The layers we filter at: where a connection or first datagram leaves, and
// where one that others begin arrives.
enum class layer { connect4, connect6, accept4, accept6 };

enum class field { localInterface, remoteAddress, remotePort, localPort, protocol, appId, flags, icmpType };

enum class match { equal, range, flagsAllSet };

// One condition. Conditions on the same field are alternatives; on different
// fields, all must hold.
struct condition {
  field what;
  match how = match::equal;
  uint64_t num = 0;             // interface LUID, port, protocol, flags; a range's low end
  uint64_t high = 0;            // a range's high end
  ipPrefix addr = {};           // remoteAddress: a whole address or a prefix
  std::vector<uint8_t> bytes = {};  // appId
  bool operator==(const condition&) const = default;
};

struct filter {
  std::string name;  // the engine's display name, and what an error names
  layer at;
  uint8_t weight;    // weight range 0-15 inside our sublayer; the higher decides
  bool permit;
  std::vector<condition> when;
  // A permit no other sublayer may overrule; every block is final anyway.
  bool hard = false;
};

constexpr uint8_t kProtoTCP = 6, kProtoUDP = 17, kProtoICMPv6 = 58;

// The filters for a plan. appId: the engine's identity of our own program.
std::vector<filter> filtersFor(const firewallPlan& plan, const std::vector<uint8_t>& appId);

// One line per filter, for tests and messages: "connect4 8 permit if=0x2a",
// "connect4 13 permit hard proto=17 ...".
std::string describe(const filter& f);

// The filters of one plan in the filtering engine. Not safe for concurrent use.
class session {
 public:
  // fns: the engine's functions (tests pass their own).
  explicit session(const win::fwpuclntFns& fns);
  ~session() {
    if (up()) lower();
  }
  session(const session&) = delete;
  session& operator=(const session&) = delete;

  // Adds the plan's filters in one transaction, in which whatever stands
  // under our keys (an earlier process's set) goes first. A raise while up
  // replaces the earlier set in one transaction of the same session; if it
  // fails, the earlier set stays. The error names the filter that was refused.
  Error raise(const firewallPlan& plan);
  // Removes every filter under our keys, this session's and any an ended
  // process left, with our sublayer and provider; then closes the session.
  void lower();
  bool up() const { return engine_ != nullptr; }

 private:
  const win::fwpuclntFns& fns_;
  void* engine_ = nullptr;
  std::vector<uint64_t> ids_;  // the filters now in force
  unsigned long openEngine(void*& h);
  // Inside the open transaction of h; the engine's error, 0 when done.
  unsigned long clearOurs(void* h);
};

}  // namespace heron::wfp
