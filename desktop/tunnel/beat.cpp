#include "tunnel/beat.h"

#include "core/state.h"
#include "core/strictjson.h"
#include "platform/sys.h"

namespace heron {

ojson toJson(const beat& b) {
  ojson j;
  j["pid"] = b.PID;
  j["server"] = b.Server;
  j["since"] = b.Since;
  j["beat"] = b.Beat;
  if (!b.Error.empty()) j["error"] = b.Error;
  if (!b.Notes.empty()) j["notes"] = b.Notes;
  j["rx"] = b.RX;
  j["tx"] = b.TX;
  j["hs"] = b.HS;
  return j;
}

void writeBeat(const beat& b, sys::folder& dir) {
  // A failed write or rename keeps the previous heartbeat; the next pass retries.
  (void)dir.replace(kBeatName, dumpCompact(toJson(b)), ".tmp", 0640);
}

void writeBeat(const beat& b, const std::filesystem::path& path) {
  auto dir = sys::folder::open(path.parent_path());
  if (!dir) return;
  auto u = path.filename().u8string();
  (void)dir->replace(std::string(u.begin(), u.end()), dumpCompact(toJson(b)), ".tmp", 0640);
}

std::pair<beat, bool> readBeatAt(const std::filesystem::path& path, int64_t now) {
  // The folder is one the user can write: a link, FIFO or device planted at
  // the name reads as no heartbeat, at once.
  auto dir = sys::folder::open(path.parent_path());
  if (!dir) return {beat{}, false};
  auto u = path.filename().u8string();
  // Only the service writes it; a beat planted by anyone else is no tunnel.
  auto text = dir->read(std::string(u.begin(), u.end()), kBeatLimit, sys::folder::writer::system);
  if (!text) return {beat{}, false};
  json j = parseJson(*text);
  if (j.is_discarded()) return {beat{}, false};
  beat b;
  strictObj o(j);
  o.get("pid", b.PID);
  o.get("server", b.Server);
  o.get("since", b.Since);
  o.get("beat", b.Beat);
  o.get("error", b.Error);
  o.get("notes", b.Notes);
  o.get("rx", b.RX);
  o.get("tx", b.TX);
  o.get("hs", b.HS);
  if (!o.ok() || !b.Error.empty()) return {b, false};
  // A clock slightly ahead still counts; compared so that no value overflows.
  constexpr int64_t slack = 5;
  bool live = now >= INT64_MIN + slack && now <= INT64_MAX - slack && b.Beat >= now - slack && b.Beat <= now + slack;
  return {b, live};
}

std::pair<beat, bool> readBeat() { return readBeatAt(A().P.beat, unixNow()); }

}  // namespace heron
