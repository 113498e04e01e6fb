#pragma once
// The heartbeat file and the live rule.
#include <cstddef>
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
// A heartbeat is a few hundred bytes; anything past this is not one.
inline constexpr size_t kBeatLimit = 64 * 1024;

// Replaces the heartbeat in the folder through tunnel.json.tmp, never
// following a link there; on Linux readable by the allowed user alone, as
// the shared folder's inherited access list has it. Failures are silent.
void writeBeat(const beat& b, sys::folder& dir);
// The same for the heartbeat at path (its folder opened for this write).
void writeBeat(const beat& b, const std::filesystem::path& path);
// Reads the heartbeat at path (never through a link, never waiting on a
// FIFO): the record and whether it is live.
std::pair<beat, bool> readBeatAt(const std::filesystem::path& path, int64_t now);
// Reads the shared folder's heartbeat.
std::pair<beat, bool> readBeat();

}  // namespace heron
