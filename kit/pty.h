// A pseudo-terminal whose slave stands in for the GNSS port: the simulated
// receiver's port (sim/gnss_port.h), opened as a test wants it.
#pragma once

#include <cstdint>
#include <string>

#include "sim/gnss_port.h"

namespace kit {

// master is non-blocking; slave is held open, so the port's settings last
// between the reader's opens; link is dir/gnss, the path boatd opens.
using Pty = GnssPort;
// Opens one and links dir/gnss to its slave; throws std::runtime_error on failure.
Pty open_pty(const std::string& dir);
// Writes all of bytes to the master, waiting for room; false on a deadline
// (CLOCK_MONOTONIC ns) or an error.
bool write_port(const Pty& pty, const std::string& bytes, int64_t deadline_ns);
// Removes the link first (while it is still this one's), then closes both ends:
// a boatd whose port went keeps opening the link, and a pseudo-terminal
// opened later, by any process, may get the freed slave's name.
inline void close_pty(Pty& pty) { close_gnss_port(pty); }

}  // namespace kit
