#pragma once
// Plain TCP sockets for the page host and the latency probe (BSD sockets on Linux, Winsock on Windows).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace heron::net {

using sock = intptr_t;
inline constexpr sock kBad = -1;

// Listens on a numeric address and port (port 0 picks one).
std::expected<sock, std::string> listenTCP(const std::string& addr, uint16_t port);
uint16_t localPort(sock s);
sock acceptConn(sock listener);  // kBad when the listener is closed
// Bytes read, 0 at the end, kTimedOut when nothing came within timeoutMs,
// another negative number on error.
inline constexpr int kTimedOut = -2;
int recvSome(sock s, char* buf, int n, int timeoutMs);
bool sendAll(sock s, std::string_view data);
void closeSock(sock s);

// Opens a TCP connection to "host:port" or "[v6]:port" (names resolved by the
// system) and closes it at once; true when the handshake completed within
// timeoutMs.
bool touchTCP(const std::string& address, int timeoutMs);

}  // namespace heron::net
