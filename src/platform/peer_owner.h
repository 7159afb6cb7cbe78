// Who is at the other end of a loopback TCP connection: whether the process that owns the
// client's socket runs as the same user as this process. A loopback server reachable by
// every account of the machine uses it to refuse the other accounts.
#pragma once

#include <string>

namespace tavrune::platform {

enum class PeerOwner {
  kSameUser,   // the client socket belongs to this process's user
  kOtherUser,  // it belongs to another user
  kUnknown,    // no such connection found, or its owner could not be read
};

// The connection is seen from the server's side: the client's address and port
// (peer_ip, peer_port) and the server's own (local_ip, local_port), addresses in numeric
// text form ("127.0.0.1", "::1", "::ffff:127.0.0.1"). Linux looks the client's socket up in
// /proc/net/tcp and /proc/net/tcp6; Windows finds the owning process in the TCP table and
// compares that process's user with this one's.
PeerOwner LoopbackPeerOwner(const std::string& peer_ip, int peer_port, const std::string& local_ip, int local_port);

}  // namespace tavrune::platform
