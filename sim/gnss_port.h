// The simulated receiver's serial port: a pseudo-terminal whose slave side
// stands in for the GNSS device that boatd opens. boatsim's port, and the
// test kit's (kit/pty.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct GnssPort {
  int master = -1;  // the receiver's end: what is written here, boatd reads
  int slave = -1;   // held open so the port outlives boatd's restarts
  std::string slave_path;
  std::string link;  // the path boatd opens, a symbolic link to slave_path
};

// Opens a pseudo-terminal and points link at its slave, replacing an older
// link there (but nothing else). False, with the reason in error, on failure.
bool open_gnss_port(GnssPort& port, const std::string& link, std::string& error);
// Bytes waiting for the reader in the slave's line discipline (FIONREAD; at
// most its 4096), -1 when unknown.
int unread_bytes(const GnssPort& port);
// Drops what the reader has not taken yet; the number of bytes dropped.
int discard_unread(const GnssPort& port);
// Writes what the port takes now, never waiting; the number of bytes taken.
size_t write_gnss(const GnssPort& port, std::string_view bytes);
// Reads and drops whatever the other side wrote or echoed back.
void drain_gnss(const GnssPort& port);
// Closes both ends and removes the link.
void close_gnss_port(GnssPort& port);
