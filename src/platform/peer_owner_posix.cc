#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/peer_owner.h"

namespace tavrune::platform {

namespace {

// An address in its 16-byte IPv6 form (IPv4 as ::ffff:a.b.c.d) and a port.
struct Endpoint {
  std::array<unsigned char, 16> addr{};
  int port = -1;
  bool operator==(const Endpoint&) const = default;
};

std::array<unsigned char, 16> MappedV4(const in_addr& a) {
  std::array<unsigned char, 16> out{};
  out[10] = 0xff;
  out[11] = 0xff;
  std::memcpy(out.data() + 12, &a, 4);
  return out;
}

std::optional<Endpoint> FromText(const std::string& ip, int port) {
  Endpoint e;
  e.port = port;
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
    e.addr = MappedV4(v4);
  } else if (::inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
    std::memcpy(e.addr.data(), &v6, 16);
  } else {
    return std::nullopt;
  }
  return e;
}

std::optional<std::uint32_t> Hex32(const std::string& s) {
  if (s.size() != 8) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
    else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
    else return std::nullopt;
  }
  return v;
}

// "0100007F:1F90" (tcp) or 32 hex digits and a port (tcp6): the kernel prints each 32-bit
// word of the address as the number it holds in memory, and the port in host order.
std::optional<Endpoint> FromProc(const std::string& field, bool v6) {
  std::size_t colon = field.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string addr = field.substr(0, colon);
  const std::string port = field.substr(colon + 1);
  Endpoint e;
  try {
    e.port = static_cast<int>(std::stoul(port, nullptr, 16));
  } catch (...) {
    return std::nullopt;
  }
  if (!v6) {
    auto word = Hex32(addr);
    if (!word) return std::nullopt;
    in_addr a{};
    std::memcpy(&a, &*word, 4);
    e.addr = MappedV4(a);
    return e;
  }
  if (addr.size() != 32) return std::nullopt;
  for (int i = 0; i < 4; ++i) {
    auto word = Hex32(addr.substr(static_cast<std::size_t>(i) * 8, 8));
    if (!word) return std::nullopt;
    std::memcpy(e.addr.data() + i * 4, &*word, 4);
  }
  return e;
}

// The owner of the socket whose local end is `client` and remote end `server`; nullopt when
// the table has no such socket with an inode (a socket no process holds has none).
std::optional<uid_t> OwnerIn(const char* table, bool v6, const Endpoint& client, const Endpoint& server) {
  std::ifstream in(table);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    auto l = FromProc(local, v6);
    auto r = FromProc(remote, v6);
    if (!l || !r || !(*l == client) || !(*r == server)) continue;
    if (inode == "0") continue;
    try {
      return static_cast<uid_t>(std::stoul(uid));
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

PeerOwner LoopbackPeerOwner(const std::string& peer_ip, int peer_port, const std::string& local_ip, int local_port) {
  auto client = FromText(peer_ip, peer_port);
  auto server = FromText(local_ip, local_port);
  if (!client || !server) return PeerOwner::kUnknown;
  std::optional<uid_t> owner = OwnerIn("/proc/net/tcp", false, *client, *server);
  if (!owner) owner = OwnerIn("/proc/net/tcp6", true, *client, *server);
  if (!owner) return PeerOwner::kUnknown;
  return *owner == ::geteuid() ? PeerOwner::kSameUser : PeerOwner::kOtherUser;
}

}  // namespace tavrune::platform
