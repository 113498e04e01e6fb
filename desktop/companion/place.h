#pragma once
#include <utility>

namespace heron {

struct petPlace {
  int X = 0;
  int Y = 0;
  int Size = 140;
  bool On = false;
};

// pet.json with the size and corner rules applied.
petPlace loadPlace();
void savePlace(const petPlace& p);
void setPetOn(bool on);
bool petAllowed();
void startPet();

}  // namespace heron
