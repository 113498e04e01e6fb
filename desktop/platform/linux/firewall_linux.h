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

// The nft script that removes our table; it is silent when there is none.
std::string removal();

// Runs the script through nft in one transaction.
Error apply(const std::string& script);

}  // namespace heron::fw
