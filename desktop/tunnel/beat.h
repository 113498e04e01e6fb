#pragma once
// The heartbeat file and the live rule.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "core/jsonutil.h"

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

// Replaces the heartbeat at path through path.tmp (0600); failures are silent.
void writeBeat(const beat& b, const std::filesystem::path& path);
// Reads the heartbeat at path: the record and whether it is live.
std::pair<beat, bool> readBeatAt(const std::filesystem::path& path, int64_t now);
// Reads the shared folder's heartbeat.
std::pair<beat, bool> readBeat();

}  // namespace heron
