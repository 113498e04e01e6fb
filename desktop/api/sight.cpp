#include "core/ipaddr.h"
#include "core/records.h"

namespace heron {

void view::recordSight(bool live, int64_t now, const siteObservation& o) {
  auto ip = parseIP(o.IP);
  if (!ip || ip->unspecified()) return;
  siteObservation kept = o;
  kept.At = now;
  if (live && !o.Via.empty() && o.Via == Server) {
    VPNSight = kept;
  } else if (!live && o.Via.empty()) {
    DirectSight = kept;
  }
  // Anything else is a reading taken while the traffic is between the two.
}

}  // namespace heron
