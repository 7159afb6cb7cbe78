// The operating-system side of the serve mode's connections: waiting on, reading from and
// writing to an accepted socket, its two addresses, closing it, and the interrupt key
// (Ctrl+C) while the server runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tavrune::app::serveos {

// The library's socket handle, carried as an integer.
using Socket = std::uintptr_t;

// Waits up to ms milliseconds until the socket can be read (or written); false on time-out
// or error.
bool Wait(Socket sock, bool for_write, int ms);
// recv / send: bytes moved, 0 at the end of the stream, negative on error. Send never raises
// a broken-pipe signal.
long Receive(Socket sock, char* buf, std::size_t size, bool peek);
long Send(Socket sock, const char* buf, std::size_t size);
// The client's and the server's address ("127.0.0.1") and port; false when unknown.
bool Endpoints(Socket sock, std::string* peer_ip, int* peer_port, std::string* local_ip, int* local_port);
// Ends sending (the client sees the end of the stream) but keeps reading.
void ShutdownSend(Socket sock);
// Shuts both directions down and closes the socket.
void Close(Socket sock);

// Calls fn (on a thread of its own) when the user presses Ctrl+C (SIGINT), for as long as
// the process runs. Call it once.
void OnInterrupt(std::function<void()> fn);

}  // namespace tavrune::app::serveos
