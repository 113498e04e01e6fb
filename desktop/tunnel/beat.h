#pragma once
// The heartbeat file and the live rule.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "core/jsonutil.h"

namespace heron::sys {
class folder;
}

namespace heron {

struct beat {
  int64_t PID = 0;
  std::string Server;
  int64_t Since = 0;
  int64_t Beat = 0;
  std::string Error;
  std::string Notes;
  int64_t RX = 0;
  int64_t TX = 0;
  int64_t HS = 0;
  bool operator==(const beat&) const = default;
};
ojson toJson(const beat& b);

inline constexpr const char* kBeatName = "tunnel.json";

// Replaces the heartbeat in the folder through tunnel.json.tmp, never
// following a link there; readable by the folder's group (the allowed user)
// on Linux. Failures are silent.
void writeBeat(const beat& b, sys::folder& dir);
// The same for the heartbeat at path (its folder opened for this write).
void writeBeat(const beat& b, const std::filesystem::path& path);
// Reads the heartbeat at path: the record and whether it is live.
std::pair<beat, bool> readBeatAt(const std::filesystem::path& path, int64_t now);
// Reads the shared folder's heartbeat.
std::pair<beat, bool> readBeat();

}  // namespace heron
