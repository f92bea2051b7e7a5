// The GNSS receiver: its serial port, opened again whenever it goes, and the
// reader thread's loop that hands each RMC fix to the publish step (or, with
// source = gpsd, takes the fixes from gpsd instead).
#pragma once

#include <termios.h>

#include "nmea.h"
#include "settings.h"

// The GNSS port; -1 while none is open. Written by serial_Init on the main
// thread before the reader thread starts; from then on only by the reader.
extern int fd;

// Reads: one read asks for at most 255 bytes into a 256-byte buffer.
constexpr int kReadBufferSize = 256;
constexpr int kReadSize = kReadBufferSize - 1;
// Bytes one poll takes at most, per second of its interval: what the fastest
// receiver speed, 115200 baud at 10 bit times a character (8N1), carries, so
// a port that never runs dry cannot hold the reader for ever.
constexpr int kFastestBaud = 115200;
constexpr int kBitTimesPerChar = 10;
constexpr int kDrainBytesPerSecond = kFastestBaud / kBitTimesPerChar;
// The tty layer hands received bytes to the read queue in steps of its own
// (a 4 KiB queue refilled after each read), so a read that finds the queue
// empty may be just ahead of the next step: wait this long for one more.
constexpr int kDrainSettleMs = 10;
// A port that cannot be opened, or went away, is tried again after 1 s, then
// after twice as long each time up to 4 s: a USB receiver that re-enumerates
// after a brown-out is back within a second or two.
constexpr int kReopenFirstMs = 1000;
constexpr int kReopenMaxMs = 4000;

// The terminal speed code for a baud rate of kGnssBauds; B0 for any other.
speed_t serial_speed(int baud);
// Opens the port and puts it in raw 8N1 at speed; the descriptor, or -1 and
// errno. report: the failure as "open serial port: ..." on standard error.
int init_serial(const char* path, speed_t speed, bool report = true);
// Takes the [gnss] settings and, for a serial receiver, opens its port into
// fd; -1 when it cannot be opened (the reader tries again).
int serial_Init(const GnssSettings& settings);
// The reader's loop; never returns.
void serial_Receive();
// What the reader does with each line: an RMC line is parsed.
void handle_nmea_line(const char* line);
// Scans one RMC line, prints its outcome and hands a fix on to be published.
void parse_gnrmc(const char* line);
// The port has delivered all it had: a fix held back for a GN one of the
// same time is published now.
void end_of_delivery();
