// The GNSS receiver on a serial port: its port, opened again whenever it goes,
// and its reader loop around the NMEA parser: the serial position source.
// serial_Init and serial_Receive run whichever source the settings name.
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
// 8N1: 10 bit times a character on the line.
constexpr int kBitTimesPerChar = 10;
// The tty layer hands received bytes to the read queue in steps of its own
// (a 4 KiB queue refilled after each read), so a read that finds the queue
// empty may be just ahead of the next step: wait this long for one more.
constexpr int kDrainSettleMs = 10;
// NMEA 0183's longest sentence, "$" to line feed.
constexpr int kMaxSentenceChars = 82;

// How long a fix of another talker waits for the GN one
// of its time, as the next sentence: that sentence's time on the line at
// baud, and the tty layer's settle time.
int combined_wait_ms(int baud);
// Opens the port and puts it in raw 8N1 at speed; the descriptor, or -1 and
// errno. report: the failure as "open serial port: ..." on standard error.
int init_serial(const char* path, speed_t speed, bool report = true);
// Starts the position source the settings name; for a serial receiver opens
// its port into fd. -1 when it could not (the reader tries again).
int serial_Init(const GnssSettings& settings);
// The reader's loop, of the source serial_Init started; returns after its stop.
void serial_Receive();
// What the reader does with each line: an RMC line is parsed; a GGA line's
// quality is kept for the fix of its time.
void handle_nmea_line(const char* line);
// The port has delivered all it had: a fix held back for a GN one of the
// same time is published now.
void end_of_delivery();
