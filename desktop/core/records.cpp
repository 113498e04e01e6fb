/*
 * Encodes each record to ordered JSON under fixed member names and decodes it back through the
 * lenient take helpers. A decode replaces only the fields whose members are present with the right
 * type. Nested records, such as a saved's settings and base, reuse the same pair. The view is
 * encode-only, and its unset shared lists and tables come out as null. Because ojson keeps
 * insertion order, members appear in the order they are assigned here.
 */
#include "core/records.h"

namespace heron {

namespace {
// An unset pointer encodes as null while an empty list encodes as []. Each element goes through
// its own toJson overload.
template <class T>
ojson listJson(const shared<std::vector<T>>& p) {
  if (!p) return nullptr;
  ojson a = ojson::array();
  for (auto& e : *p) a.push_back(toJson(e));
  return a;
}
// The published table is returned by value, so later edits to the result never touch the shared
// one.
ojson objJson(const shared<ojson>& p) {
  if (!p) return nullptr;
  return *p;
}
}  // namespace

ojson toJson(const settings& s) {
  ojson j;
  j["theme"] = s.Theme;
  j["autoConnect"] = s.AutoConnect;
  j["startUp"] = s.StartUp;
  j["block"] = s.Block;
  j["localNet"] = s.LocalNet;
  j["wifiAuto"] = s.WifiAuto;
  // An empty list is written as null. On reading, take for string lists turns null back into an
  // empty list, so the round trip holds.
  j["home"] = s.Home.empty() ? ojson(nullptr) : ojson(s.Home);
  j["pet"] = s.Pet;
  j["noFireflies"] = s.NoFireflies;
  return j;
}
void fromJson(const json& j, settings& s) {
  // A non-object, such as a parse that parseJson discarded, leaves the record unchanged.
  if (!j.is_object()) return;
  // A missing or ill-typed member keeps the field's current value, so decoding onto defaults and
  // onto a filled record can give different results.
  take(j, "theme", s.Theme);
  take(j, "autoConnect", s.AutoConnect);
  take(j, "startUp", s.StartUp);
  take(j, "block", s.Block);
  take(j, "localNet", s.LocalNet);
  take(j, "wifiAuto", s.WifiAuto);
  take(j, "home", s.Home);
  take(j, "pet", s.Pet);
  take(j, "noFireflies", s.NoFireflies);
}

ojson toJson(const speedResult& s) {
  ojson j;
  j["running"] = s.Running;
  j["stage"] = s.Stage;
  // Down and Up are doubles; take accepts any JSON number for them, integers included.
  j["down"] = s.Down;
  j["up"] = s.Up;
  j["at"] = s.At;
  j["via"] = s.Via;
  j["mixed"] = s.Mixed;
  return j;
}
void fromJson(const json& j, speedResult& s) {
  if (!j.is_object()) return;
  take(j, "running", s.Running);
  take(j, "stage", s.Stage);
  take(j, "down", s.Down);
  take(j, "up", s.Up);
  take(j, "at", s.At);
  take(j, "via", s.Via);
  take(j, "mixed", s.Mixed);
}

ojson toJson(const saved& s) {
  ojson j;
  j["token"] = s.Token;
  j["email"] = s.Email;
  j["deviceId"] = s.DeviceID;
  j["deviceIp"] = s.DeviceIP;
  j["priv"] = s.Priv;
  j["pub"] = s.Pub;
  j["server"] = s.Server;
  j["settings"] = toJson(s.Settings);
  j["base"] = toJson(s.Base);
  return j;
}
void fromJson(const json& j, saved& s) {
  if (!j.is_object()) return;
  take(j, "token", s.Token);
  take(j, "email", s.Email);
  take(j, "deviceId", s.DeviceID);
  take(j, "deviceIp", s.DeviceIP);
  take(j, "priv", s.Priv);
  take(j, "pub", s.Pub);
  take(j, "server", s.Server);
  // A member that isn't an object keeps the current nested record, because the nested fromJson
  // returns at once.
  if (auto it = j.find("settings"); it != j.end()) fromJson(*it, s.Settings);
  if (auto it = j.find("base"); it != j.end()) fromJson(*it, s.Base);
}

ojson toJson(const server& s) {
  ojson j;
  j["id"] = s.ID;
  j["city"] = s.City;
  j["country"] = s.Country;
  j["cc"] = s.CC;
  j["endpoint"] = s.Endpoint;
  j["port"] = s.Port;
  j["pubkey"] = s.Pubkey;
  j["online"] = s.Online;
  j["load"] = s.Load;
  return j;
}
void fromJson(const json& j, server& s) {
  if (!j.is_object()) return;
  // ID is a string, so a numeric "id" member is ill-typed and leaves it as it was.
  take(j, "id", s.ID);
  take(j, "city", s.City);
  take(j, "country", s.Country);
  take(j, "cc", s.CC);
  take(j, "endpoint", s.Endpoint);
  take(j, "port", s.Port);
  take(j, "pubkey", s.Pubkey);
  take(j, "online", s.Online);
  take(j, "load", s.Load);
}

ojson toJson(const siteObservation& s) {
  ojson j;
  j["ip"] = s.IP;
  j["via"] = s.Via;
  j["city"] = s.City;
  j["country"] = s.Country;
  j["org"] = s.Org;
  j["asn"] = s.ASN;
  j["tz"] = s.Timezone;
  j["colo"] = s.Colo;
  j["at"] = s.At;
  return j;
}
void fromJson(const json& j, siteObservation& s) {
  if (!j.is_object()) return;
  take(j, "ip", s.IP);
  take(j, "via", s.Via);
  take(j, "city", s.City);
  take(j, "country", s.Country);
  take(j, "org", s.Org);
  // ASN is 32-bit unsigned: a negative or larger number fails the range check and leaves the
  // field, never wrapped.
  take(j, "asn", s.ASN);
  // Timezone is read from, and written to, the member "tz".
  take(j, "tz", s.Timezone);
  take(j, "colo", s.Colo);
  take(j, "at", s.At);
}

ojson toJson(const dayUse& d) {
  ojson j;
  j["day"] = d.Day;
  j["down"] = d.Down;
  j["up"] = d.Up;
  return j;
}
void fromJson(const json& j, dayUse& d) {
  if (!j.is_object()) return;
  take(j, "day", d.Day);
  take(j, "down", d.Down);
  take(j, "up", d.Up);
}

ojson toJson(const session& s) {
  ojson j;
  j["server"] = s.Server;
  j["city"] = s.City;
  j["cc"] = s.CC;
  j["start"] = s.Start;
  j["end"] = s.End;
  j["bytes"] = s.Bytes;
  return j;
}
void fromJson(const json& j, session& s) {
  if (!j.is_object()) return;
  take(j, "server", s.Server);
  take(j, "city", s.City);
  take(j, "cc", s.CC);
  take(j, "start", s.Start);
  take(j, "end", s.End);
  take(j, "bytes", s.Bytes);
}

// File-local; a chat entry is only ever encoded, as part of the view's chat list.
static ojson toJson(const chatEntry& c) {
  ojson j;
  j["role"] = c.Role;
  j["text"] = c.Text;
  return j;
}

ojson toJson(const view& v) {
  ojson j;
  // Unset sights are left out entirely, unlike the shared fields below, which are written as null.
  if (v.DirectSight) j["directSight"] = toJson(*v.DirectSight);
  if (v.VPNSight) j["vpnSight"] = toJson(*v.VPNSight);
  j["signedIn"] = v.SignedIn;
  j["email"] = v.Email;
  j["plan"] = v.Plan;
  j["wireguard"] = v.WireGuard;
  j["connected"] = v.Connected;
  j["verified"] = v.Verified;
  j["blocked"] = v.Blocked;
  j["busy"] = v.Busy;
  j["error"] = v.Error;
  j["server"] = v.Server;
  j["via"] = v.Via;
  j["ip"] = v.IP;
  j["since"] = v.Since;
  j["servers"] = listJson(v.Servers);
  j["version"] = v.Version;
  j["rx"] = v.RX;
  j["tx"] = v.TX;
  j["beat"] = v.Beat;
  j["handshake"] = v.Handshake;
  ojson pings = ojson::object();
  if (v.Pings)
    for (auto& [k, ms] : *v.Pings) pings[k] = ms;
  // Pings is always an object, empty when no table is published, so the page never sees null here.
  j["pings"] = std::move(pings);
  j["settings"] = toJson(v.Settings);
  j["localNet"] = v.LocalNet;
  j["block"] = v.Block;
  // The live and baseline speed results use the same encoder as the saved record's base.
  j["speed"] = toJson(v.Speed);
  j["base"] = toJson(v.Base);
  j["usage"] = listJson(v.Usage);
  j["ssid"] = v.SSID;
  j["homeWifi"] = v.HomeWifi;
  j["connectMs"] = v.ConnectMs;
  j["pausedUntil"] = v.PausedUntil;
  j["sessions"] = listJson(v.Sessions);
  j["link"] = objJson(v.Link);
  j["chat"] = listJson(v.Chat);
  j["chatBusy"] = v.ChatBusy;
  j["credits"] = objJson(v.Credits);
  j["sandbox"] = objJson(v.Sandbox);
  j["sandboxQuota"] = objJson(v.SandboxQuota);
  j["sandboxFind"] = objJson(v.SandboxFind);
  return j;
}

}  // namespace heron
