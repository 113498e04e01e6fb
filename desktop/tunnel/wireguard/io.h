#pragma once
// What the device needs from the system: a clock, and packets on the adapter
// and on UDP. Each system implements the I/O in platform/; tests pass memory.
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "core/error.h"
#include "tunnel/wireguard/uapi.h"

namespace heron::wg {

class clock {
 public:
  virtual ~clock() = default;
  // Monotonic nanoseconds, for every timer.
  virtual int64_t now() = 0;
  // Unix time in nanoseconds, for timestamps and the last handshake.
  virtual int64_t wall() = 0;
};
// The system's clocks.
clock& systemClock();

// One packet of a batch. Packets that a read gives point into memory of the
// I/O layer, valid until that reader's next read, with at least kHeadroom
// writable bytes before data and kTailroom after data + len, so the device
// encrypts and decrypts in place.
struct packet {
  uint8_t* data = nullptr;
  uint32_t len = 0;
  endpoint ep;  // UDP: the source of a read, the destination of a send
};
constexpr uint32_t kHeadroom = 32;  // the data header, and room for a virtio header
constexpr uint32_t kTailroom = 32;  // padding to 16 and the tag

class packetIO {
 public:
  virtual ~packetIO() = default;

  // The adapter. readTun blocks until it gives at least one packet, or 0
  // once close() was called. One thread reads.
  virtual size_t readTun(std::span<packet> out) = 0;
  virtual void writeTun(std::span<const packet> pkts) = 0;
  // The adapter's MTU; 0 when unknown.
  virtual int mtu() = 0;

  // UDP. openUdp (re)binds the sockets of both families to port (0: any) and
  // gives the port bound; on failure the old sockets stay. recvUdp blocks
  // like readTun; one thread reads. sendUdp may be called from any thread.
  virtual std::expected<uint16_t, std::string> openUdp(uint16_t port) = 0;
  virtual size_t recvUdp(std::span<packet> out) = 0;
  virtual void sendUdp(std::span<const packet> pkts) = 0;
  virtual Error setMark(uint32_t mark) = 0;
  virtual bool canBind() const = 0;
  virtual Error bind4(uint32_t ifIndex) = 0;

  // Brings the adapter up.
  virtual Error up() = 0;
  // Why the adapter is gone for good (removed, switched off, broken), in
  // words fit for the user; empty while it works. Any thread may ask.
  virtual std::string lost() const = 0;
  // Wakes every blocked read for good; later reads give 0 at once.
  virtual void close() = 0;
};

}  // namespace heron::wg
