#pragma once
// The shared records of the dashboard, each with its JSON form beside it.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/jsonutil.h"

namespace heron {

struct settings {
  std::string Theme;
  bool AutoConnect = false;
  bool StartUp = false;
  std::string Block;
  std::string LocalNet;
  bool WifiAuto = false;
  std::vector<std::string> Home;  // empty is written as null
  bool Pet = false;
  bool NoFireflies = false;
  bool operator==(const settings&) const = default;
};
ojson toJson(const settings& s);
void fromJson(const json& j, settings& s);

struct speedResult {
  bool Running = false;
  std::string Stage;
  double Down = 0;
  double Up = 0;
  int64_t At = 0;
  std::string Via;
  // The tunnel came or went while the test ran: its figures belong to no
  // single path, so they are neither the tunnel's nor the bare connection's.
  bool Mixed = false;
  bool operator==(const speedResult&) const = default;
};
ojson toJson(const speedResult& s);
void fromJson(const json& j, speedResult& s);

struct saved {
  std::string Token;
  std::string Email;
  int64_t DeviceID = 0;
  std::string DeviceIP;
  std::string Priv;
  std::string Pub;
  std::string Server;
  settings Settings;
  speedResult Base;
  bool operator==(const saved&) const = default;
};
ojson toJson(const saved& s);
void fromJson(const json& j, saved& s);

struct server {
  std::string ID;
  std::string City;
  std::string Country;
  std::string CC;
  std::string Endpoint;
  int64_t Port = 0;
  std::string Pubkey;
  bool Online = false;
  int64_t Load = 0;
  bool operator==(const server&) const = default;
};
ojson toJson(const server& s);
void fromJson(const json& j, server& s);

struct siteObservation {
  std::string IP;
  std::string Via;
  std::string City;
  std::string Country;
  std::string Org;
  uint32_t ASN = 0;
  std::string Timezone;
  std::string Colo;
  int64_t At = 0;
  bool operator==(const siteObservation&) const = default;
};
ojson toJson(const siteObservation& s);
void fromJson(const json& j, siteObservation& s);

struct dayUse {
  std::string Day;
  int64_t Down = 0;
  int64_t Up = 0;
  bool operator==(const dayUse&) const = default;
};
ojson toJson(const dayUse& d);
void fromJson(const json& j, dayUse& d);

struct session {
  std::string Server;
  std::string City;
  std::string CC;
  int64_t Start = 0;
  int64_t End = 0;
  int64_t Bytes = 0;
  bool operator==(const session&) const = default;
};
ojson toJson(const session& s);
void fromJson(const json& j, session& s);

struct chatEntry {
  std::string Role;
  std::string Text;
};

// Published lists and tables are immutable once shared: writers publish a new
// one, so a snapshot copies pointers under the lock and encodes after it.
template <class T>
using shared = std::shared_ptr<const T>;

// The state record the page sees.
struct view {
  std::optional<siteObservation> DirectSight;
  std::optional<siteObservation> VPNSight;
  bool SignedIn = false;
  std::string Email;
  std::string Plan;
  bool WireGuard = false;
  bool Connected = false;
  bool Verified = false;
  // A tunnel service that died left its block up: nothing leaves the
  // computer until the user connects again or disconnects.
  bool Blocked = false;
  std::string Busy;
  std::string Error;
  std::string Server;
  std::string Via;
  std::string IP;
  int64_t Since = 0;
  shared<std::vector<server>> Servers;
  std::string Version = "2.8.0";
  int64_t RX = 0;
  int64_t TX = 0;
  int64_t Beat = 0;
  int64_t Handshake = 0;
  shared<std::map<std::string, int64_t>> Pings;
  settings Settings;
  bool LocalNet = false;
  std::string Block;
  speedResult Speed;
  speedResult Base;
  shared<std::vector<dayUse>> Usage;
  std::string SSID;
  bool HomeWifi = false;
  int64_t ConnectMs = 0;
  int64_t PausedUntil = 0;
  shared<std::vector<session>> Sessions;
  shared<ojson> Link;
  shared<std::vector<chatEntry>> Chat;
  bool ChatBusy = false;
  shared<ojson> Credits;
  shared<ojson> Sandbox;
  shared<ojson> SandboxQuota;
  shared<ojson> SandboxFind;

  // Keeps an observation as the direct or the tunnel reading; called by the
  // refresh under the state lock.
  void recordSight(bool live, int64_t now, const siteObservation& o);
};
ojson toJson(const view& v);

}  // namespace heron
