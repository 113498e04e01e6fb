#pragma once
// The sealed account file.

namespace heron {

// Loads account.dat over the saved record; every failure is silent.
void load();
// Seals and writes the saved record; every failure is silent. Call without the lock.
void save();

}  // namespace heron
