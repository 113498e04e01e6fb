#pragma once
// The tunnel's firewall on Linux: one nftables table of our own, replaced or
// removed in one transaction by the system's nft program.
#include <expected>
#include <string>

#include "core/error.h"
#include "platform/tunnelnet.h"

namespace heron::fw {

inline constexpr const char* kTable = "heron";

// The nft script that replaces our table with the plan's rules. Built only
// from the plan's numbers and addresses and a checked interface name; a plan
// that cannot be written that way gives the reason instead.
std::expected<std::string, std::string> ruleset(const firewallPlan& plan, const std::string& ifName);

// Runs the script through nft in one transaction.
Error apply(const std::string& script);

// Deletes our table in one netlink transaction, without starting a program
// (it runs at every service start); silent when there is none.
Error remove();

}  // namespace heron::fw
