#pragma once
// The userspace WireGuard device: peers with their handshakes, sessions and
// timers, the data path between the adapter and UDP, and the configuration
// protocol. It runs on a packetIO and a clock it is given.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/tunnelnet.h"
#include "tunnel/wireguard/allowedips.h"
#include "tunnel/wireguard/io.h"
#include "tunnel/wireguard/noise.h"
#include "tunnel/wireguard/replay.h"
#include "tunnel/wireguard/uapi.h"

namespace heron::wg {

// The protocol's limits and timers (nanoseconds).
constexpr int64_t kSecond = 1'000'000'000;
constexpr uint64_t kRekeyAfterMessages = uint64_t(1) << 60;
constexpr uint64_t kRejectAfterMessages = ~uint64_t(0) - (uint64_t(1) << 13);  // 2^64 - 2^13 - 1
constexpr int64_t kRekeyAfterTime = 120 * kSecond;
constexpr int64_t kRejectAfterTime = 180 * kSecond;
constexpr int64_t kRekeyAttemptTime = 90 * kSecond;
constexpr int64_t kRekeyTimeout = 5 * kSecond;
constexpr int64_t kKeepaliveTimeout = 10 * kSecond;
constexpr int64_t kJitterMax = kSecond / 3;
constexpr size_t kMaxStaged = 128;        // packets waiting for a session, per peer
constexpr size_t kHandshakeQueue = 1024;  // handshake messages waiting for the worker

struct deviceOptions {
  // Off: no threads; the caller drives handleTun, handleUdp, runHandshakes
  // and tick (tests, with a clock they move).
  bool threads = true;
  // Error lines; the default writes them to stderr after "heron: ".
  std::function<void(const std::string&)> log;
};

// Why packets were dropped, for tests and figures.
struct dropCounts {
  std::atomic<uint64_t> malformed{0}, unknownIndex{0}, replayed{0}, badAuth{0}, expired{0}, badSource{0}, noRoute{0},
      badMac{0}, handshakeRefused{0}, queueFull{0}, rateLimited{0}, cookiesSent{0}, stagedDropped{0};
};

class device : public wgDevice {
 public:
  device(std::unique_ptr<packetIO> io, clock& clk, deviceOptions opt = {});
  ~device() override;
  device(const device&) = delete;
  device& operator=(const device&) = delete;

  Error set(const std::string& text) override;
  std::expected<std::string, std::string> get() override;
  Error up() override;
  bool canBind() const override;
  Error bind4(uint32_t ifIndex) override;
  void roam() override;
  void close() override;
  std::string lost() const override;
  void onHandshake(std::function<void()> fn) override;

  // One exchange of the configuration protocol as a socket carries it:
  // "set=1\n...\n\n" or "get=1\n\n" to the answer ending "errno=N\n\n";
  // nullopt for an unknown operation (the protocol closes without answer).
  std::optional<std::string> ipc(std::string_view request);

  // The threads' work, for driving by hand.
  void handleTun(std::span<packet> pkts);
  void handleUdp(std::span<packet> pkts);
  // Does the queued handshake work; gives how many items it did.
  size_t runHandshakes();
  // Runs the timers that are due; gives the next deadline, or INT64_MAX.
  int64_t tick();

  const dropCounts& drops() const { return drops_; }

 private:
  struct keypair;
  struct peer;
  struct snapshot;
  struct indexEntry {
    std::shared_ptr<peer> p;
    std::shared_ptr<keypair> kp;  // null for a handshake in flight
  };
  struct hsItem {
    uint8_t buf[kInitiationSize];
    uint32_t len;
    endpoint src;
  };
  enum class want : uint8_t { none, initiation, retry };

  std::shared_ptr<const snapshot> snap() const;
  void publish(std::shared_ptr<const snapshot> s);
  Error applySet(std::string_view body, int& code);
  void removePeer(peer& p);

  // Under p.mu.
  void arm(int64_t& timer, int64_t at);
  void wantInitiation(peer& p, bool retry);
  void dropKeypair(std::shared_ptr<keypair>& kp);
  void clearSessions(peer& p);
  void onSent(peer& p, bool data, int64_t now);
  void onReceived(peer& p, bool data, int64_t now);

  uint32_t newIndex(const indexEntry& e);
  void dropIndex(uint32_t i);

  // The send path: seals pkts for p in place and sends them. Returns false
  // (and sends nothing) when p has no usable session; the caller stages.
  bool sealAndSend(peer& p, std::span<packet> pkts, std::vector<packet>& out, int64_t now);
  void stage(peer& p, const packet& pkt);
  void sendStaged(peer& p);
  void sendKeepalive(peer& p);

  void sendInitiation(const std::shared_ptr<peer>& p, bool retry);
  void handleMessage(hsItem& item, bool underLoad);
  void onInitiation(hsItem& item, const snapshot& s);
  void onResponse(hsItem& item, const snapshot& s);
  void onCookieReply(hsItem& item);
  bool allowSource(const endpoint& src, int64_t now);

  void tunLoop();
  void udpLoop();
  void handshakeLoop();
  void timerLoop();
  void logError(const std::string& msg);
  void handshakeDone();

  std::unique_ptr<packetIO> io_;
  clock& clk_;
  deviceOptions opt_;
  dropCounts drops_;

  std::mutex hookMu_;
  std::function<void()> onHandshake_;

  std::mutex cfgMu_;  // set, get, up, close
  deviceConf conf_;
  bool up_ = false, closed_ = false;
  uint16_t boundPort_ = 0;
  std::atomic<int> mtu_{0};

  mutable std::mutex snapMu_;
  std::shared_ptr<const snapshot> snap_;

  std::shared_mutex idxMu_;
  std::unordered_map<uint32_t, indexEntry> index_;

  std::mutex qMu_;
  std::condition_variable qCv_;
  std::vector<hsItem> queue_;
  size_t qHead_ = 0, qCount_ = 0;
  std::atomic<bool> initiationsWanted_{false};
  int64_t underLoadUntil_ = 0;  // handshake worker only
  cookieJar cookies_;            // handshake worker only
  struct bucket {
    int64_t tokens, last;
  };
  std::unordered_map<std::string, bucket> buckets_;  // handshake worker only
  int64_t bucketsSwept_ = 0;

  std::mutex timerMu_;
  std::condition_variable timerCv_;
  std::atomic<int64_t> timerTarget_{INT64_MAX};
  bool timerKick_ = false;

  std::atomic<bool> stopping_{false};
  std::atomic<bool> tunEnded_{false};  // the adapter's reader stopped without close()
  std::atomic<bool> failed_{false};    // a thread ended on an exception
  std::vector<std::jthread> threads_;

  // Per-path scratch, each used by one thread.
  std::vector<packet> tunOut_, udpOut_;
  std::vector<int32_t> route_;
};

}  // namespace heron::wg
