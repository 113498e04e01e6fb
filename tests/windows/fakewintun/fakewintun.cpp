// A stand-in wintun.dll for tests under Wine, which has no Wintun: adapters
// in the calling process whose sessions keep two rings as the real library
// does, carried either to the test's own entries or over loopback UDP to a
// TUN device (see fakewintun.h). Misuse the real library would punish is
// counted, so tests can ask that there was none.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakewintun.h"
#include "platform/windows/wintun.h"

namespace {

using heron::wintun::kMaxPacket;
using heron::wintun::kMaxRing;
using heron::wintun::kMinRing;

// Packets start on 4-byte boundaries, so a span is header plus size rounded up. For example,
// aligned(4 + 1500) gives 1504, and aligned(4 + 1) gives 8. This mask only works because kAlign is
// a power of two.
constexpr uint32_t kAlign = 4;
constexpr uint32_t kHeader = 4;  // each packet's size, before its bytes
uint32_t aligned(uint32_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

// One direction's ring. Packets lie whole in mem, which runs one largest
// packet past the capacity, and are kept in the order they were allocated.
struct ring {
  // An entry moves from allocated or ready to handed out to released. The send ring uses allocated
  // then ready, and the receive ring uses ready, then handedOut, then released.
  enum : int { allocated, ready, handedOut, released };
  struct entry {
    uint32_t at, span, size;
    int state;
  };
  // The extra space past the capacity lets a packet that starts just before the wrap point be
  // written in one piece, so neither the memcpy nor the caller ever has to split it.
  explicit ring(uint32_t capacity) : mem(capacity + aligned(kHeader + kMaxPacket)), cap(capacity) {}

  // This answers the packet's data area, just past its size header, or nullptr when the free space
  // is smaller than the span. The tail wraps with a mask, so cap must be a power of two, which
  // WintunStartSession enforces.
  BYTE* allocate(uint32_t size, int state) {
    uint32_t span = aligned(kHeader + size);
    if (span > cap - used) return nullptr;
    entries.push_back({tail, span, size, state});
    std::memcpy(&mem[tail], &size, sizeof size);
    BYTE* p = &mem[tail + kHeader];
    tail = (tail + span) & (cap - 1);
    used += span;
    return p;
  }
  BYTE* dataOf(const entry& e) { return &mem[e.at + kHeader]; }
  // This is a linear search by data pointer, so any pointer that was not handed out by this ring
  // answers nullptr.
  entry* find(const BYTE* p) {
    for (auto& e : entries)
      if (dataOf(e) == p) return &e;
    return nullptr;
  }
  // Space is only reclaimed from the oldest entry, as in a real ring. Decrementing handed keeps it
  // pointing at the same next entry after the deque shifts down by one.
  void popFront() {
    used -= entries.front().span;
    entries.pop_front();
    if (handed) --handed;
  }

  std::vector<uint8_t> mem;
  uint32_t cap, tail = 0, used = 0;
  std::deque<entry> entries;
  // On the receive ring this is the index of the next entry WintunReceivePacket will hand out.
  // Entries before it stay in the ring until they are released.
  size_t handed = 0;  // receive ring: entries before this one were handed out
};

// Both adapters and sessions carry this tag, and liveAdapter and liveSession check it before
// trusting a handle.
constexpr uint32_t kMagic = 0x7e577e57;

struct adapter;

struct session {
  session(adapter* a, uint32_t capacity) : ad(a), rx(capacity), tx(capacity) {}
  uint32_t magic = kMagic;
  adapter* ad;
  // Set by endSession. liveSession reads it without a lock to reject calls on a finished session.
  std::atomic<bool> ended{false};
  // Set when the adapter goes away. From then on deliver refuses packets, and receive and allocate
  // fail with ERROR_HANDLE_EOF.
  std::atomic<bool> eof{false};

  std::mutex rxMu;  // toward the program
  ring rx;
  // Set only when WintunReceivePacket found the ring empty. The next deliver clears it and sets
  // readEv, so the event fires once for each empty poll.
  bool alertable = false;
  HANDLE readEv = nullptr;

  std::mutex txMu;  // from the program
  ring tx;
  // Wakes FakeWintunTake when a packet becomes ready without a relay, or when the session ends.
  std::condition_variable txCv;

  // The relay to tunrelay, when configured.
  SOCKET sock = INVALID_SOCKET;
  // sockEv is auto-reset and signalled by socket reads. stopEv is manual-reset, so once set it
  // keeps ending the relay thread's waits.
  HANDLE sockEv = nullptr, stopEv = nullptr;
  std::thread relay;
};

// In relay mode an adapter is the relay's TUN device: made when the adapter
// is, kept while it greets, removed when it closes or stops greeting (its
// process ended), as Windows removes a Wintun adapter with its owner.
struct link {
  SOCKET sock = INVALID_SOCKET;
  HANDLE sockEv = nullptr, stopEv = nullptr;
  std::thread keeper;
};

struct adapter {
  uint32_t magic = kMagic;
  std::wstring name, type;
  GUID guid{};
  uint64_t luid = 0;
  bool closed = false;
  session* s = nullptr;
  link l;
};

// Nothing is ever freed, so a stale handle is caught instead of crashing.
std::mutex gMu;
std::vector<adapter*> gAdapters;
std::atomic<int> gMisuse{0};
DWORD gFailCreate = 0;
DWORD gLastCapacity = 0;
std::wstring gLastName, gLastType;
GUID gLastGuid{};

void misuse(const char* what) {
  ++gMisuse;
  std::fprintf(stderr, "fakewintun: misuse: %s\n", what);
}

// A closed adapter counts as not open, even though its memory stays valid.
adapter* liveAdapter(void* h) {
  auto* a = static_cast<adapter*>(h);
  if (!a || a->magic != kMagic || a->closed) return nullptr;
  return a;
}

session* liveSession(void* h, const char* what) {
  auto* s = static_cast<session*>(h);
  if (!s || s->magic != kMagic || s->ended) {
    misuse(what);
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return s;
}

// This finds the running session of an open adapter with this LUID, or nullptr when there is none.
session* sessionOf(uint64_t luid) {
  std::lock_guard l(gMu);
  for (auto* a : gAdapters)
    if (!a->closed && a->luid == luid && a->s && !a->s->ended) return a->s;
  return nullptr;
}

// A packet from the system into the program's ring; false when it is full.
bool deliver(session& s, const BYTE* data, uint32_t size) {
  if (!size || size > kMaxPacket) return false;
  std::lock_guard l(s.rxMu);
  if (s.eof) return false;
  BYTE* p = s.rx.allocate(size, ring::ready);
  if (!p) return false;
  std::memcpy(p, data, size);
  if (s.alertable) {
    s.alertable = false;
    SetEvent(s.readEv);
  }
  return true;
}

// Sends what the program finished, in allocation order. Under txMu.
void flushToRelay(session& s) {
  // Only the ready prefix is sent. A ready packet that sits behind one still only allocated waits
  // until that one is sent, which keeps the wire order equal to the allocation order.
  while (!s.tx.entries.empty() && s.tx.entries.front().state == ring::ready) {
    auto& e = s.tx.entries.front();
    send(s.sock, reinterpret_cast<const char*>(s.tx.dataOf(e)), int(e.size), 0);
    s.tx.popFront();
  }
}

void relayLoop(session* s) {
  std::vector<char> buf(65536);
  bool greeted = false;
  ULONGLONG lastHello = 0;
  for (;;) {
    // Until the relay answers, an empty datagram goes out as a greeting at most every 200 ms. The
    // 200 ms wait timeout below brings the loop back here to repeat it.
    if (!greeted && GetTickCount64() - lastHello >= 200) {
      send(s->sock, "", 0, 0);
      lastHello = GetTickCount64();
    }
    HANDLE h[2] = {s->stopEv, s->sockEv};
    DWORD w = WaitForMultipleObjects(2, h, FALSE, greeted ? INFINITE : 200);
    // stopEv is first in the array, so a stop wins over pending data.
    if (w == WAIT_OBJECT_0 || w == WAIT_FAILED) return;
    // WSAEventSelect made the socket non-blocking, so this loop drains every queued datagram until
    // recv reports an error other than the two skipped ones.
    for (;;) {
      int r = recv(s->sock, buf.data(), int(buf.size()), 0);
      if (r < 0) {
        int e = WSAGetLastError();
        if (e == WSAECONNRESET || e == WSAEMSGSIZE) continue;
        break;  // WSAEWOULDBLOCK: all read
      }
      // Any datagram, including an empty one, proves the relay is there. After that the loop waits
      // without a timeout.
      greeted = true;
      // A packet that does not fit in the receive ring is dropped, since the result of deliver is
      // ignored.
      if (r > 0) deliver(*s, reinterpret_cast<const BYTE*>(buf.data()), uint32_t(r));
    }
  }
}

// HERON_FAKE_WINTUN=127.0.0.1:PORT: loopback only. False without a relay
// (the test's entries serve) or with an address that is not loopback.
bool relayAddress(sockaddr_in& to) {
  char spec[64];
  DWORD n = GetEnvironmentVariableA("HERON_FAKE_WINTUN", spec, sizeof spec);
  // GetEnvironmentVariableA answers the needed size when the buffer is too small, so a value of 64
  // characters or more is rejected.
  if (!n || n >= sizeof spec) return false;
  const char* colon = std::strrchr(spec, ':');
  if (!colon) return false;
  std::string host(spec, size_t(colon - spec));
  int port = std::atoi(colon + 1);
  to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  return port > 0 && port <= 65535 && inet_pton(AF_INET, host.c_str(), &to.sin_addr) == 1 &&
         (ntohl(to.sin_addr.s_addr) >> 24) == 127;
}

// This is true whenever the variable is set at all, even to an address that relayAddress rejects.
bool relayConfigured() {
  char spec[64];
  return GetEnvironmentVariableA("HERON_FAKE_WINTUN", spec, sizeof spec) != 0;
}

// A UDP socket on loopback connected to the relay.
SOCKET relaySocket(const sockaddr_in& to, int bufBytes) {
  // Winsock is started once per process, and its result is kept for every later call.
  static int wsa = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d);
  }();
  if (wsa) return INVALID_SOCKET;
  SOCKET u = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (u == INVALID_SOCKET) return u;
  setsockopt(u, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bufBytes), sizeof bufBytes);
  setsockopt(u, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bufBytes), sizeof bufBytes);
  BOOL off = FALSE;
  DWORD ret;
  // This turns off the reporting of ICMP port-unreachable as a receive error on this UDP socket.
  WSAIoctl(u, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &ret, nullptr, nullptr);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to loopback with port 0 takes an ephemeral port. Connecting limits sends and receives
  // to the relay's address.
  if (bind(u, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
      connect(u, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    closesocket(u);
    return INVALID_SOCKET;
  }
  return u;
}

bool startRelay(session& s) {
  sockaddr_in to;
  // With no variable the session runs without a relay. A variable with a bad address fails the
  // session rather than quietly falling back.
  if (!relayAddress(to)) return !relayConfigured();
  s.sock = relaySocket(to, 4 << 20);
  if (s.sock == INVALID_SOCKET) return false;
  s.sockEv = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  s.stopEv = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!s.sockEv || !s.stopEv || WSAEventSelect(s.sock, s.sockEv, FD_READ) != 0) return false;
  s.relay = std::thread(relayLoop, &s);
  return true;
}

// The thread is joined before the socket closes, so it never touches a closed socket. The checks
// let this run on a session whose setup failed partway.
void stopRelay(session& s) {
  if (s.relay.joinable()) {
    SetEvent(s.stopEv);
    s.relay.join();
  }
  if (s.sock != INVALID_SOCKET) closesocket(s.sock);
  s.sock = INVALID_SOCKET;
  if (s.sockEv) CloseHandle(s.sockEv);
  if (s.stopEv) CloseHandle(s.stopEv);
  s.sockEv = s.stopEv = nullptr;
}

// The relay's control messages start with a zero byte, which no IP packet does.
const char kCreate[] = "\0create", kClose[] = "\0close", kAlive[] = "\0alive";
const char kIndexReply[] = "\0index ", kGone[] = "\0gone";

// The adapter's session sees the end of its adapter (ERROR_HANDLE_EOF).
void adapterGone(adapter* a) {
  std::lock_guard l(gMu);
  if (a->closed || !a->s) return;
  std::lock_guard r(a->s->rxMu);
  a->s->eof = true;
  if (a->s->readEv) SetEvent(a->s->readEv);
}

void keepLink(adapter* a) {
  char buf[64];
  for (;;) {
    // An alive message goes out on every pass, about every 500 ms, and also after each burst of
    // replies. These messages are the greeting the relay watches for.
    send(a->l.sock, kAlive, sizeof kAlive - 1, 0);
    HANDLE h[2] = {a->l.stopEv, a->l.sockEv};
    DWORD w = WaitForMultipleObjects(2, h, FALSE, 500);
    if (w == WAIT_OBJECT_0 || w == WAIT_FAILED) return;
    for (;;) {
      int r = recv(a->l.sock, buf, sizeof buf, 0);
      if (r < 0 && WSAGetLastError() == WSAECONNRESET) continue;
      if (r < 0) break;
      // Only a datagram exactly equal to kGone acts. Anything else is read and dropped.
      if (r == int(sizeof kGone - 1) && std::memcmp(buf, kGone, size_t(r)) == 0) adapterGone(a);
    }
  }
}

// Asks the relay for its TUN device; its interface index, or 0.
DWORD openLink(link& l) {
  sockaddr_in to;
  if (!relayAddress(to)) return 0;
  l.sock = relaySocket(to, 1 << 16);
  if (l.sock == INVALID_SOCKET) return 0;
  DWORD timeout = 200;
  setsockopt(l.sock, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
  char buf[64];
  // Fifteen tries, each with a 200 ms receive timeout, give the relay about three seconds. The
  // inner recv loop skips replies that are not index replies until the receive times out.
  for (int tries = 0; tries < 15; ++tries) {
    send(l.sock, kCreate, sizeof kCreate - 1, 0);
    int r;
    while ((r = recv(l.sock, buf, sizeof buf - 1, 0)) >= 0) {
      // The NUL lets strtoul stop at the end of the datagram. The reply must be longer than its
      // prefix so that some digits follow.
      buf[r] = 0;
      if (r > int(sizeof kIndexReply - 1) && std::memcmp(buf, kIndexReply, sizeof kIndexReply - 1) == 0) {
        DWORD index = DWORD(std::strtoul(buf + sizeof kIndexReply - 1, nullptr, 10));
        u_long nb = 1;
        ioctlsocket(l.sock, FIONBIO, &nb);
        return index;
      }
    }
  }
  return 0;
}

void closeLink(link& l, bool tell) {
  if (l.keeper.joinable()) {
    SetEvent(l.stopEv);
    l.keeper.join();
  }
  if (l.sock != INVALID_SOCKET) {
    // tell sends kClose so the relay removes its TUN device.
    if (tell) send(l.sock, kClose, sizeof kClose - 1, 0);
    closesocket(l.sock);
  }
  l.sock = INVALID_SOCKET;
  if (l.sockEv) CloseHandle(l.sockEv);
  if (l.stopEv) CloseHandle(l.stopEv);
  l.sockEv = l.stopEv = nullptr;
}

// The LUID Wine gives the interface with this index, from its own IP Helper.
uint64_t wineLuid(DWORD index) {
  using convertFn = DWORD(WINAPI*)(NET_IFINDEX, PNET_LUID);
  // IP Helper is loaded from System32 once, and the lookup is cached. If it is missing, every LUID
  // here comes out as 0.
  static convertFn convert = [] {
    HMODULE m = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return m ? reinterpret_cast<convertFn>(reinterpret_cast<void*>(GetProcAddress(m, "ConvertInterfaceIndexToLuid")))
             : nullptr;
  }();
  NET_LUID luid{};
  if (!convert || convert(index, &luid) != NO_ERROR) return 0;
  return luid.Value;
}

// The steps run in order. Setting ended makes liveSession reject new calls, then the relay stops,
// then waiters in FakeWintunTake wake and return 0, then the adapter is detached. The session
// object itself is never deleted.
void endSession(session& s) {
  s.ended = true;
  stopRelay(s);
  {
    std::lock_guard l(s.txMu);
    s.txCv.notify_all();
  }
  CloseHandle(s.readEv);
  s.readEv = nullptr;
  s.ad->s = nullptr;
}

}  // namespace

#define EXPORT extern "C" __declspec(dllexport)

EXPORT void* WINAPI WintunCreateAdapter(LPCWSTR name, LPCWSTR tunnelType, const GUID* requested) {
  std::lock_guard l(gMu);
  // An injected failure is one-shot: it fails the next create only and then clears.
  if (gFailCreate) {
    DWORD e = gFailCreate;
    gFailCreate = 0;
    SetLastError(e);
    return nullptr;
  }
  // An empty tunnel type is accepted here, and only an empty name is rejected.
  if (!name || !tunnelType || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* a = new adapter;
  a->name = name;
  a->type = tunnelType;
  if (requested) a->guid = *requested;
  if (relayConfigured()) {
    // The relay's TUN device is the adapter, under the LUID Wine reads for it.
    DWORD index = openLink(a->l);
    a->luid = index ? wineLuid(index) : 0;
    if (!a->luid) {
      // A nonzero index means the relay made a device, so it is told to close it.
      closeLink(a->l, index != 0);
      delete a;
      SetLastError(ERROR_GEN_FAILURE);
      return nullptr;
    }
    a->l.sockEv = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    a->l.stopEv = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    WSAEventSelect(a->l.sock, a->l.sockEv, FD_READ);
    a->l.keeper = std::thread(keepLink, a);
  } else {
    // IF_TYPE_PROP_VIRTUAL in the top bits, an index of our own below.
    a->luid = (uint64_t(53) << 48) | (uint64_t(gAdapters.size() + 1) << 24);
  }
  gAdapters.push_back(a);
  gLastName = a->name;
  gLastType = a->type;
  gLastGuid = a->guid;
  return a;
}

EXPORT void WINAPI WintunCloseAdapter(void* h) {
  std::unique_lock l(gMu);
  adapter* a = liveAdapter(h);
  if (!a) return misuse("closing an adapter that is not open");
  if (a->s) {
    misuse("closing an adapter whose session runs");
    endSession(*a->s);
  }
  a->closed = true;
  if (a->l.sock != INVALID_SOCKET) {
    // The keeper takes gMu when the relay reports the device gone.
    l.unlock();
    closeLink(a->l, true);
  }
}

EXPORT void WINAPI WintunGetAdapterLUID(void* h, NET_LUID* luid) {
  std::lock_guard l(gMu);
  adapter* a = liveAdapter(h);
  if (!a || !luid) return misuse("the LUID of an adapter that is not open");
  luid->Value = a->luid;
}

EXPORT void* WINAPI WintunStartSession(void* h, DWORD capacity) {
  std::lock_guard l(gMu);
  adapter* a = liveAdapter(h);
  if (!a) {
    misuse("a session on an adapter that is not open");
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // The ring masks its tail with capacity minus one, so a power of two is required. For example,
  // 0x20000 is accepted, while 0x30000 fails the power-of-two test.
  if (capacity < kMinRing || capacity > kMaxRing || (capacity & (capacity - 1))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (a->s) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return nullptr;
  }
  auto* s = new session(a, capacity);
  s->readEv = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // On failure the half-built session is marked ended and never attached to the adapter, so the
  // adapter can start another.
  if (!s->readEv || !startRelay(*s)) {
    stopRelay(*s);
    s->ended = true;
    SetLastError(ERROR_GEN_FAILURE);
    return nullptr;
  }
  a->s = s;
  gLastCapacity = capacity;
  return s;
}

EXPORT void WINAPI WintunEndSession(void* h) {
  std::lock_guard l(gMu);
  if (session* s = liveSession(h, "ending a session that is not running")) endSession(*s);
}

EXPORT HANDLE WINAPI WintunGetReadWaitEvent(void* h) {
  session* s = liveSession(h, "the event of a session that is not running");
  return s ? s->readEv : nullptr;
}

EXPORT BYTE* WINAPI WintunReceivePacket(void* h, DWORD* size) {
  session* s = liveSession(h, "receiving on a session that is not running");
  if (!s) return nullptr;
  std::lock_guard l(s->rxMu);
  if (s->eof) {
    SetLastError(ERROR_HANDLE_EOF);
    return nullptr;
  }
  // Packets are handed out in arrival order. They keep their ring space until they are released.
  if (s->rx.handed < s->rx.entries.size()) {
    auto& e = s->rx.entries[s->rx.handed++];
    e.state = ring::handedOut;
    *size = e.size;
    return s->rx.dataOf(e);
  }
  // Empty: the next packet sets the read event.
  s->alertable = true;
  SetLastError(ERROR_NO_MORE_ITEMS);
  return nullptr;
}

EXPORT void WINAPI WintunReleaseReceivePacket(void* h, const BYTE* packet) {
  session* s = liveSession(h, "releasing on a session that is not running");
  if (!s) return;
  std::lock_guard l(s->rxMu);
  ring::entry* e = s->rx.find(packet);
  // Only a handed-out packet can be released. A second release finds it already released and
  // counts as misuse.
  if (!e || e->state != ring::handedOut) return misuse("releasing a packet not received, or twice");
  e->state = ring::released;
  while (!s->rx.entries.empty() && s->rx.entries.front().state == ring::released) s->rx.popFront();
}

EXPORT BYTE* WINAPI WintunAllocateSendPacket(void* h, DWORD size) {
  session* s = liveSession(h, "sending on a session that is not running");
  if (!s) return nullptr;
  if (size > kMaxPacket) {
    misuse("a packet larger than the library takes");
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard l(s->txMu);
  if (s->eof) {
    SetLastError(ERROR_HANDLE_EOF);
    return nullptr;
  }
  // A full ring answers ERROR_BUFFER_OVERFLOW. Space comes back only as the oldest ready packets
  // leave.
  BYTE* p = s->tx.allocate(size, ring::allocated);
  if (!p) SetLastError(ERROR_BUFFER_OVERFLOW);
  return p;
}

EXPORT void WINAPI WintunSendPacket(void* h, const BYTE* packet) {
  session* s = liveSession(h, "sending on a session that is not running");
  if (!s) return;
  std::lock_guard l(s->txMu);
  ring::entry* e = s->tx.find(packet);
  if (!e || e->state != ring::allocated) return misuse("sending a packet not allocated, or twice");
  e->state = ring::ready;
  // With a relay the ready prefix goes out at once. Without one, FakeWintunTake is woken to
  // collect it.
  if (s->sock != INVALID_SOCKET)
    flushToRelay(*s);
  else
    s->txCv.notify_all();
}

// ---- the test's side ----

EXPORT void WINAPI FakeWintunInfo(fakeWintunInfo* out) {
  std::lock_guard l(gMu);
  std::memset(out, 0, sizeof *out);
  for (auto* a : gAdapters) {
    // Closed adapters stay listed but are not counted. sessions counts only the sessions still
    // attached to an adapter.
    if (!a->closed) ++out->adapters;
    if (a->s) ++out->sessions;
  }
  out->misuse = gMisuse;
  out->lastCapacity = gLastCapacity;
  wcsncpy(out->lastName, gLastName.c_str(), 63);
  wcsncpy(out->lastType, gLastType.c_str(), 63);
  out->lastGuid = gLastGuid;
}

EXPORT void WINAPI FakeWintunFailCreate(DWORD error) {
  std::lock_guard l(gMu);
  gFailCreate = error;
}

EXPORT BOOL WINAPI FakeWintunInject(uint64_t luid, const BYTE* data, DWORD size) {
  session* s = sessionOf(luid);
  // This fails when no running session has this LUID, when the ring is full, or when the size is
  // zero or too large.
  return s && deliver(*s, data, size);
}

EXPORT DWORD WINAPI FakeWintunTake(uint64_t luid, BYTE* buf, DWORD cap, DWORD timeoutMs) {
  session* s = sessionOf(luid);
  if (!s) return 0;
  std::unique_lock l(s->txMu);
  auto ready = [&] {
    return s->ended || (!s->tx.entries.empty() && s->tx.entries.front().state == ring::ready);
  };
  // This returns 0 on a timeout or when the session has ended, so 0 never means an empty packet.
  if (!s->txCv.wait_for(l, std::chrono::milliseconds(timeoutMs), ready) || s->ended) return 0;
  auto& e = s->tx.entries.front();
  DWORD n = e.size;
  // A packet larger than cap is cut to fit, but its full size is still answered. For example, a
  // 1500-byte packet with cap 1000 copies 1000 bytes and returns 1500.
  std::memcpy(buf, s->tx.dataOf(e), n < cap ? n : cap);
  s->tx.popFront();
  return n;
}

EXPORT void WINAPI FakeWintunTerminate(uint64_t luid) {
  session* s = sessionOf(luid);
  if (!s) return;
  std::lock_guard l(s->rxMu);
  // This plays the adapter vanishing: the program's next receive or allocate gets
  // ERROR_HANDLE_EOF, and a waiting reader is woken.
  s->eof = true;
  SetEvent(s->readEv);
}
