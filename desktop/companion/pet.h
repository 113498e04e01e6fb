#pragma once
// The desktop companion's process: its guard, window, bound functions,
// watcher and one-line log.
#include <chrono>
#include <ctime>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "companion/place.h"
#include "ui/bridge.h"

namespace heron {

// What the bound functions need of the companion's window; the window host,
// the page host and the tests each give their own.
class petHost {
 public:
  virtual ~petHost() = default;
  // Runs fn on the window's thread.
  virtual void post(std::function<void()> fn) = 0;
  // Ends the message loop; callable from any thread.
  virtual void quit() = 0;
  // Shapes the window (petLayout); on the window's thread.
  virtual void layout(int x, int y, int size) = 0;
  // The system's move of the window; done gets the new corner once it ends.
  virtual void move(std::function<void(int x, int y)> done) = 0;
};

// The companion's functions in binding order: pet_state, pet_toggle,
// pet_drag, pet_resize, pet_pause, pet_hide, pet_open.
std::vector<boundFn> petFunctions(petHost& host);

// The placement the drag and resize handlers share (loaded by runPet).
petPlace currentPlace();
void setCurrentPlace(const petPlace& p);
// Whether a tap's connect or disconnect is running.
bool petToggling();

// Reloads the account every interval and ends the loop once the companion
// may no longer show; returns then, or at a stop request.
void petWatch(petHost& host, std::stop_token st, std::chrono::milliseconds interval = std::chrono::seconds(2));

// The watcher's pause between looks; tests swap it for one they step.
struct petHooks {
  // Waits d, or until the stop; false once the stop came.
  std::function<bool(std::chrono::milliseconds d, std::stop_token st)> wait;
};
petHooks& petWatchHooks();

// pet.log's one line: local time in RFC 3339 with its zone, a space, msg.
std::string petLogLine(const std::string& msg, std::time_t when);
void petLog(const std::string& msg);

// The companion role (--pet, --pet-on with on true). Returns the exit code
// once the window has closed.
int runPet(bool on);

// The embedded companion page, with the backend's address in place.
const std::string* petPage();

}  // namespace heron
