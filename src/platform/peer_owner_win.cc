// The TCP table names the process that owns each connection; that process's token names its
// user, which is compared with this process's user.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstring>
#include <optional>
#include <vector>

#include "platform/peer_owner.h"

namespace tavrune::platform {

namespace {

// An IPv4 endpoint in the TCP table's own form: the address is compared raw in network byte order.
struct Endpoint4 {
  DWORD addr = 0;  // network order
  int port = -1;
};

// The 16 raw address bytes as ucLocalAddr and ucRemoteAddr hold them, compared with memcmp.
struct Endpoint6 {
  unsigned char addr[16] = {};
  int port = -1;
};

// The table keeps a port in network order in the low 16 bits of a DWORD. Port 8080 (0x1F90) is
// stored as 0x901F, and ntohs turns it back into 8080.
int PortOf(DWORD field) { return ntohs(static_cast<u_short>(field & 0xffff)); }

// One call of GetExtendedTcpTable into a buffer of the size it asks for (the table may grow
// between the calls: a few tries).
std::optional<std::vector<unsigned char>> TcpTable(ULONG family) {
  std::vector<unsigned char> buf;
  DWORD size = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    // The first call, with no buffer and size 0, only reports the needed size through
    // ERROR_INSUFFICIENT_BUFFER. FALSE asks for an unsorted table.
    DWORD rc = ::GetExtendedTcpTable(buf.empty() ? nullptr : buf.data(), &size, FALSE, family,
                                     TCP_TABLE_OWNER_PID_ALL, 0);
    if (rc == NO_ERROR) return buf;
    if (rc != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
    // 4096 spare bytes absorb connections opened between the calls. After five undersized tries
    // the table counts as unreadable.
    buf.resize(size + 4096);
    size = static_cast<DWORD>(buf.size());
  }
  return std::nullopt;
}

std::optional<DWORD> OwnerPid4(const Endpoint4& client, const Endpoint4& server) {
  auto buf = TcpTable(AF_INET);
  if (!buf) return std::nullopt;
  // The buffer starts with dwNumEntries, followed by that many rows.
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf->data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    // The row is matched from the client socket's side: its local end is the client and its remote
    // end the server. The server's accepted socket lists the same pair the other way round, so it
    // never matches here.
    if (row.dwLocalAddr == client.addr && PortOf(row.dwLocalPort) == client.port &&
        row.dwRemoteAddr == server.addr && PortOf(row.dwRemotePort) == server.port) {
      return row.dwOwningPid;
    }
  }
  return std::nullopt;
}

std::optional<DWORD> OwnerPid6(const Endpoint6& client, const Endpoint6& server) {
  auto buf = TcpTable(AF_INET6);
  if (!buf) return std::nullopt;
  const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf->data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
    if (std::memcmp(row.ucLocalAddr, client.addr, 16) == 0 && PortOf(row.dwLocalPort) == client.port &&
        std::memcmp(row.ucRemoteAddr, server.addr, 16) == 0 && PortOf(row.dwRemotePort) == server.port) {
      return row.dwOwningPid;
    }
  }
  return std::nullopt;
}

// The user SID of a process's token, copied out; empty on failure.
std::vector<unsigned char> UserSid(HANDLE process) {
  HANDLE token = nullptr;
  // If the token cannot be opened, the result is an empty vector, which OwnerOfPid turns into
  // kUnknown.
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> info(size);
  std::vector<unsigned char> out;
  if (size > 0 && ::GetTokenInformation(token, TokenUser, info.data(), size, &size)) {
    const auto* user = reinterpret_cast<const TOKEN_USER*>(info.data());
    const DWORD len = ::GetLengthSid(user->User.Sid);
    out.resize(len);
    if (!::CopySid(len, out.data(), user->User.Sid)) out.clear();
  }
  ::CloseHandle(token);
  return out;
}

PeerOwner OwnerOfPid(DWORD pid) {
  // The client socket lives in this very process, so no token comparison is needed.
  if (pid == ::GetCurrentProcessId()) return PeerOwner::kSameUser;
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  // A process that cannot be opened gives kUnknown rather than kOtherUser.
  if (process == nullptr) return PeerOwner::kUnknown;
  std::vector<unsigned char> theirs = UserSid(process);
  ::CloseHandle(process);
  // Both SIDs are copied out before comparing, so each one outlives its token handle.
  std::vector<unsigned char> ours = UserSid(::GetCurrentProcess());
  if (theirs.empty() || ours.empty()) return PeerOwner::kUnknown;
  return ::EqualSid(theirs.data(), ours.data()) ? PeerOwner::kSameUser : PeerOwner::kOtherUser;
}

bool MappedToV4(const unsigned char* a6, DWORD* v4) {
  // The ::ffff:0:0/96 prefix. The last 4 bytes are then the IPv4 address in network order, the
  // same form as Endpoint4::addr.
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a6, prefix, 12) != 0) return false;
  std::memcpy(v4, a6 + 12, 4);
  return true;
}

}  // namespace

PeerOwner LoopbackPeerOwner(const std::string& peer_ip, int peer_port, const std::string& local_ip, int local_port) {
  in_addr p4{}, l4{};
  in6_addr p6{}, l6{};
  std::optional<DWORD> pid;
  // Both texts must parse as IPv4. A mixed pair then fails the IPv6 parse too and ends in
  // kUnknown.
  if (::inet_pton(AF_INET, peer_ip.c_str(), &p4) == 1 && ::inet_pton(AF_INET, local_ip.c_str(), &l4) == 1) {
    pid = OwnerPid4({p4.s_addr, peer_port}, {l4.s_addr, local_port});
    // Only when the IPv4 table has no matching row is the IPv6 table searched.
    if (!pid) {
      // A dual-stack client socket is listed with the mapped address.
      Endpoint6 c, s;
      c.port = peer_port;
      s.port = local_port;
      c.addr[10] = c.addr[11] = s.addr[10] = s.addr[11] = 0xff;
      std::memcpy(c.addr + 12, &p4.s_addr, 4);
      std::memcpy(s.addr + 12, &l4.s_addr, 4);
      pid = OwnerPid6(c, s);
    }
  } else if (::inet_pton(AF_INET6, peer_ip.c_str(), &p6) == 1 && ::inet_pton(AF_INET6, local_ip.c_str(), &l6) == 1) {
    Endpoint6 c, s;
    c.port = peer_port;
    s.port = local_port;
    std::memcpy(c.addr, &p6, 16);
    std::memcpy(s.addr, &l6, 16);
    pid = OwnerPid6(c, s);
    DWORD c4 = 0, s4 = 0;
    // This is the reverse case. The server sees mapped addresses, but the client socket is plain
    // IPv4 and sits in the IPv4 table.
    if (!pid && MappedToV4(c.addr, &c4) && MappedToV4(s.addr, &s4)) pid = OwnerPid4({c4, peer_port}, {s4, local_port});
  } else {
    return PeerOwner::kUnknown;
  }
  if (!pid) return PeerOwner::kUnknown;
  // The first matching row's process decides the answer.
  return OwnerOfPid(*pid);
}

}  // namespace tavrune::platform
