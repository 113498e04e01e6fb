#pragma once
// The dashboard's process-wide state: the view, the saved record, the tables,
// the paths, and the one lock that guards them.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "core/records.h"
#include "tunnel/beat.h"

namespace heron {

namespace fs = std::filesystem;

struct paths {
  fs::path local;     // %LOCALAPPDATA%\HeronVPN
  fs::path account;   // account.dat
  fs::path usage;     // usage.json
  fs::path sessions;  // sessions.json
  fs::path pet;       // pet.json
  fs::path petLog;    // pet.log
  fs::path petWeb;    // pet-webview
  fs::path install;   // %ProgramFiles%\HeronVPN
  fs::path shared;    // %ProgramData%\HeronVPN
  fs::path spec;      // tunnel-spec.json
  fs::path beat;      // tunnel.json
  fs::path stop;      // stop marker
  fs::path setupErr;  // heronvpn-setup-error.txt in the temporary folder
};
// Computed from the environment; nothing is created.
paths computePaths();

// A signal slot with room for one pending signal.
class kickSlot {
 public:
  // Puts a signal without waiting; dropped when one is already pending.
  void send();
  // Waits for a signal, the timeout or a stop request; true when a signal was taken.
  bool wait(std::chrono::milliseconds timeout, std::stop_token st = {});

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
};

struct app {
  paths P;

  // Guarded by mu.
  std::mutex mu;
  view st;
  saved sv;
  json prefs = json::object();
  std::map<std::string, dayUse> usageTable;
  std::vector<session> history;
  std::vector<chatEntry> chatHistory;
  // Usage counter tracker.
  int64_t useSince = 0, useRX = 0, useTX = 0;
  // Session tracker.
  bool wasUp = false;
  beat lastBeat;
  // Whether this process loaded usage.json / sessions.json; only then may it
  // rewrite them (a process that never read them would drop stored days).
  bool usageLoaded = false, historyLoaded = false;
  // Wi-Fi watch memory.
  std::string lastSSID, handledSSID;
  int64_t lastAutoTest = 0;

  kickSlot kick;
  std::atomic<int32_t> deviceReady{0};
  std::atomic<int32_t> setupChecked{0};
  std::atomic<int64_t> pauseGen{0};
};

// The one process-wide state.
app& A();
// Replaces the state with a fresh one on the given paths (start-up and tests).
void resetApp(const paths& p);

// Sets busy and error together under the lock.
void setBusy(const std::string& busy, const std::string& error);
bool haveWintun();

int64_t unixNow();

// Writes one of the profile's own files: encodes j, creates the profile
// folder when missing, and replaces the file whole through path+suffix.
// Quietly does nothing when any of that fails: these files are kept again
// at the next change.
void writeLocalJson(const fs::path& path, const ojson& j, std::string_view suffix = ".tmp");

}  // namespace heron
