#include "companion/place.h"

#include <atomic>
#include <string>

#include "core/state.h"
#include "platform/screen.h"
#include "platform/sys.h"

namespace heron {

namespace {
std::atomic<uint64_t> saveCounter{0};
}  // namespace

petPlace loadPlace() {
  petPlace p;
  if (auto text = sys::readFile(A().P.pet)) {
    json j = parseJson(*text);
    if (j.is_object()) {
      take(j, "X", p.X);
      take(j, "Y", p.Y);
      take(j, "Size", p.Size);
      take(j, "On", p.On);
    }
  }
  if (p.Size < 90 || p.Size > 360) p.Size = 140;
  // Without a display open here the place stays "the corner", for the
  // companion to work out on its own screen.
  if (p.X == 0 && p.Y == 0)
    if (auto screen = screenSize()) {
      p.X = screen->first - p.Size - 40;
      p.Y = screen->second - p.Size - 90;
    }
  return p;
}

void savePlace(const petPlace& p) {
  ojson j;
  j["X"] = p.X;
  j["Y"] = p.Y;
  j["Size"] = p.Size;
  j["On"] = p.On;
  // The dashboard and the companion both write this file; a rename keeps
  // every reader on a whole placement.
  std::string suffix = ".tmp-" + std::to_string(sys::pid()) + "-" + std::to_string(saveCounter++);
  writeLocalJson(A().P.pet, j, suffix);
}

void setPetOn(bool on) {
  petPlace p = loadPlace();
  p.On = on;
  savePlace(p);
}

bool petAllowed() {
  auto& a = A();
  {
    std::lock_guard l(a.mu);
    if (a.sv.Token.empty()) return false;
  }
  return loadPlace().On;
}

void startPet() {
  auto exe = sys::exePath();
  if (!exe) return;
  (void)sys::startDetached(*exe, {"--pet"});
}

}  // namespace heron
