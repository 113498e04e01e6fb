#pragma once
// A recording stand-in for the tunnel's network seam: every call lands in one
// log as a short line, and any call can be made to fail. Safe to read from the
// test's thread while the monitor runs in another.
#include <algorithm>
#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/tunnelnet.h"

namespace heron::test {

inline ipAddr ip(const char* text) { return parseIP(text).value(); }

inline std::string prefixText(const ipPrefix& p) { return p.addr.text() + "/" + std::to_string(p.bits); }

class fakeNet : public tunnelNet {
 public:
  // What the fake answers; set these before the run starts, or through
  // change() while it runs.
  std::vector<routeRow> rows, rows6;
  std::map<std::pair<uint64_t, bool>, ifSettings> ifs;  // (luid, v6) -> settings; missing reads fail
  std::map<uint64_t, uint32_t> indexes;                 // luid -> interface index; missing reads fail
  std::map<uint64_t, std::string> names;                // luid -> interface name; missing: ""
  std::optional<uint64_t> stale;
  uint64_t adapterLuid = 77;
  std::vector<ipAddr> resolved;
  std::vector<ifAddr> addrs;  // what addresses() answers
  bool bindable = true;
  std::optional<firewallPlan> raised;  // the last plan raised
  // A call fails when its log line starts with one of these keys, with the
  // key's text as the error: {"addRoute 3 ", "route refused"} fails only the
  // routes on interface 3; {"set private_key", "bad"} only the configuration.
  std::map<std::string, std::string> fail;

  // Device state replies: scripted ones are used once each, in order, then
  // `steady` (which tests may change while the monitor runs).
  void scriptGet(std::expected<std::string, std::string> reply) {
    std::lock_guard l(mu_);
    gets_.push_back(std::move(reply));
  }
  void steadyGet(std::expected<std::string, std::string> reply) {
    std::lock_guard l(mu_);
    steady_ = std::move(reply);
  }

  void change(const std::function<void(fakeNet&)>& fn) {
    std::lock_guard l(data_);
    fn(*this);
  }

  std::vector<std::string> log() {
    std::lock_guard l(mu_);
    return log_;
  }
  // Log lines that start with prefix.
  std::vector<std::string> calls(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& line : log())
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
  }
  size_t count(const std::string& prefix) { return calls(prefix).size(); }

  // Polls until pred holds or the time runs out; true when it held.
  static bool eventually(const std::function<bool()>& pred,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  }

  std::expected<std::vector<routeRow>, std::string> routes4() override {
    if (auto e = record("routes4")) return std::unexpected(*e);
    std::lock_guard l(data_);
    return rows;
  }
  std::expected<std::vector<routeRow>, std::string> routes6() override {
    if (auto e = record("routes6")) return std::unexpected(*e);
    std::lock_guard l(data_);
    return rows6;
  }
  std::expected<ifSettings, std::string> getIf(uint64_t luid, bool v6) override {
    if (auto e = record("getIf " + std::to_string(luid) + fam(v6))) return std::unexpected(*e);
    std::lock_guard l(data_);
    auto it = ifs.find({luid, v6});
    if (it == ifs.end()) return std::unexpected(std::string("element not found"));
    return it->second;
  }
  Error setIf(uint64_t luid, bool v6, const ifSettings& s) override {
    auto line = "setIf " + std::to_string(luid) + fam(v6) + " auto=" + (s.autoMetric ? "1" : "0") +
                " metric=" + std::to_string(s.metric) + " mtu=" + std::to_string(s.nlMtu);
    if (auto e = record(line)) return Error(*e);
    return {};
  }
  std::expected<uint32_t, std::string> ifIndex(uint64_t luid) override {
    if (auto e = record("ifIndex " + std::to_string(luid))) return std::unexpected(*e);
    std::lock_guard l(data_);
    auto it = indexes.find(luid);
    if (it == indexes.end()) return std::unexpected(std::string("element not found"));
    return it->second;
  }
  std::string ifName(uint64_t luid) override {
    std::lock_guard l(data_);
    auto it = names.find(luid);
    return it == names.end() ? std::string() : it->second;
  }
  std::optional<uint64_t> staleAdapter() override {
    record("staleAdapter");
    return stale;
  }
  std::expected<uint64_t, std::string> createAdapter(int mtu) override {
    if (auto e = record("createAdapter " + std::to_string(mtu))) return std::unexpected(*e);
    return adapterLuid;
  }
  std::expected<std::unique_ptr<wgDevice>, std::string> createDevice(uint64_t adapter) override;
  Error setAddresses(uint64_t luid, const std::vector<ipPrefix>& prefixes) override {
    std::string line = "setAddresses " + std::to_string(luid);
    for (auto& p : prefixes) line += " " + prefixText(p);
    if (auto e = record(line)) return Error(*e);
    return {};
  }
  Error setDNS(uint64_t luid, const std::vector<ipAddr>& servers) override {
    std::string line = "setDNS " + std::to_string(luid);
    for (auto& a : servers) line += " " + a.text();
    if (auto e = record(line)) return Error(*e);
    return {};
  }
  Error addRoute(uint64_t luid, const ipPrefix& dst, const ipAddr& nextHop, uint32_t metric) override {
    if (auto e = record("addRoute " + routeText(luid, dst, nextHop, metric))) return Error(*e);
    return {};
  }
  void deleteRoute(uint64_t luid, const ipPrefix& dst, const ipAddr& nextHop, uint32_t metric) override {
    record("deleteRoute " + routeText(luid, dst, nextHop, metric));
  }
  std::expected<std::vector<ifAddr>, std::string> addresses() override {
    if (auto e = record("addresses")) return std::unexpected(*e);
    std::lock_guard l(data_);
    return addrs;
  }
  std::expected<std::vector<ipAddr>, std::string> resolve(const std::string& host) override {
    if (auto e = record("resolve " + host)) return std::unexpected(*e);
    return resolved;
  }
  Error raiseFirewall(const firewallPlan& plan) override {
    std::string line = "raiseFirewall " + std::to_string(plan.adapter) + " " + plan.server.text() + ":" +
                       std::to_string(plan.port) + " from " + std::to_string(plan.listenPort) + " dns";
    for (auto& a : plan.dns) line += " " + a.text();
    if (plan.localNet) line += " localNet";
    {
      std::lock_guard l(data_);
      raised = plan;
    }
    if (auto e = record(line)) return Error(*e);
    return {};
  }
  void lowerFirewall() override { record("lowerFirewall"); }

  // Appends the line; gives the configured failure for it, if any.
  std::optional<std::string> record(const std::string& line) {
    std::lock_guard l(mu_);
    log_.push_back(line);
    for (auto& [key, err] : fail)
      if (line.rfind(key, 0) == 0) return err;
    return std::nullopt;
  }
  std::expected<std::string, std::string> nextGet() {
    std::lock_guard l(mu_);
    if (gets_.empty()) return steady_;
    auto r = std::move(gets_.front());
    gets_.pop_front();
    return r;
  }

 private:
  static const char* fam(bool v6) { return v6 ? " v6" : " v4"; }
  static std::string routeText(uint64_t luid, const ipPrefix& dst, const ipAddr& hop, uint32_t metric) {
    return std::to_string(luid) + " " + prefixText(dst) + " via " + hop.text() + " m" + std::to_string(metric);
  }

  std::mutex mu_, data_;
  std::vector<std::string> log_;
  std::deque<std::expected<std::string, std::string>> gets_;
  std::expected<std::string, std::string> steady_ = std::string("errno=0\n\n");
};

class fakeDevice : public wgDevice {
 public:
  explicit fakeDevice(fakeNet& n) : net_(n) {}
  Error set(const std::string& text) override {
    if (auto e = net_.record("set " + text)) return Error(*e);
    return {};
  }
  std::expected<std::string, std::string> get() override {
    if (auto e = net_.record("get")) return std::unexpected(*e);
    return net_.nextGet();
  }
  Error up() override {
    if (auto e = net_.record("up")) return Error(*e);
    return {};
  }
  bool canBind() const override { return net_.bindable; }
  Error bind4(uint32_t ifIndex) override {
    if (auto e = net_.record("bind4 " + std::to_string(ifIndex))) return Error(*e);
    return {};
  }
  void roam() override { net_.record("roam"); }
  void close() override { net_.record("close"); }

 private:
  fakeNet& net_;
};

inline std::expected<std::unique_ptr<wgDevice>, std::string> fakeNet::createDevice(uint64_t adapter) {
  if (auto e = record("createDevice " + std::to_string(adapter))) return std::unexpected(*e);
  return std::make_unique<fakeDevice>(*this);
}

}  // namespace heron::test
