// A pseudo-terminal whose slave stands in for the GNSS port.
#pragma once

#include <cstdint>
#include <string>

namespace kit {

struct Pty {
  int master = -1;  // non-blocking
  int slave = -1;   // held open, so the port's settings last between the reader's opens
  std::string slave_path;
  std::string link;  // dir/gnss, the path boatd opens
};
// Opens one and links dir/gnss to its slave.
Pty open_pty(const std::string& dir);
// Writes all of bytes to the master, waiting for room; false on a deadline
// (CLOCK_MONOTONIC ns) or an error.
bool write_port(const Pty& pty, const std::string& bytes, int64_t deadline_ns);
// Bytes waiting for the reader in the slave's line discipline (FIONREAD; at
// most its 4096), -1 when unknown.
int port_waiting(const Pty& pty);
// Removes the link first (while it is still this one's), then closes both ends:
// a boatd whose port went keeps opening the link, and a pseudo-terminal
// opened later, by any process, may get the freed slave's name.
void close_pty(Pty& pty);

}  // namespace kit
