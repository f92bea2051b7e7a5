// The GNSS serial port and the GNRMC reader.
#pragma once

#include <termios.h>

// The GNSS port; -1 when it failed to open. Written once by serial_Init on
// the main thread before the reader thread starts; read by the reader.
extern int fd;

constexpr speed_t kSerialSpeed = B9600;

// Reads: one read asks for at most 255 bytes into a 256-byte buffer.
constexpr int kReadBufferSize = 256;
constexpr int kReadSize = kReadBufferSize - 1;
// The reader wakes every 3 seconds and takes everything the port holds.
constexpr int kPollSeconds = 3;
// Bytes one poll takes at most: what the fastest common GNSS rate, 115200
// baud at 10 bit times a character (8N1), carries in one poll interval, so
// a port that never runs dry cannot hold the reader for ever.
constexpr int kFastestBaud = 115200;
constexpr int kBitTimesPerChar = 10;
constexpr int kDrainBytesPerPoll = kFastestBaud / kBitTimesPerChar * kPollSeconds;
// The tty layer hands received bytes to the read queue in steps of its own
// (a 4 KiB queue refilled after each read), so a read that finds the queue
// empty may be just ahead of the next step: wait this long for one more.
constexpr int kDrainSettleMs = 10;

// One NMEA line being assembled: it starts at a "$" and ends at its first
// line feed; bytes outside a line are dropped.
constexpr int kLineSize = 256;
constexpr int kLineMaxChars = kLineSize - 1;  // longer lines are cut here
struct SerialLine {
  char text[kLineSize];  // NUL-terminated, at most kLineMaxChars characters
  int index;             // characters in text
  bool open;             // inside a line: after its "$", before its line feed
};

// Feeds n bytes into line and calls on_line with the line's text at each
// line feed that ends a line. Pure: no I/O, no state but line.
void serial_feed(SerialLine& line, const char* bytes, int n, void (*on_line)(const char*));

// The six fields of "$GNRMC,time,status,lat,N/S,lon,E/W,...".
constexpr int kTimeChars = 10;        // hhmmss.sss
constexpr int kCoordinateChars = 16;  // longer latitude or longitude: not scanned
struct GnrmcFields {
  char time[kTimeChars + 1];
  char status;
  // One byte more than the field may hold, so an over-long field is seen.
  char latitude[kCoordinateChars + 2];
  char north_south;
  char longitude[kCoordinateChars + 2];
  char east_west;
};
enum class GnrmcOutcome { NotScanned, InvalidStatus, Fix };

// True when the sentence carries no checksum, or a "*" and two hex digits
// (either case) equal to the XOR of the characters between "$" and "*".
bool nmea_checksum_ok(const char* line);
// Scans one line into fields. A bad checksum, a missing or empty field, or a
// field over its capacity is NotScanned; all six with status other than "A"
// is InvalidStatus. Pure.
GnrmcOutcome scan_gnrmc(const char* line, GnrmcFields& fields);

// Opens the port and puts it in raw 8N1 at speed; the descriptor, or -1.
int init_serial(const char* path, speed_t speed);
// Opens the build's GNSS device into fd; -1 on failure.
int serial_Init();
// The reader's loop; never returns.
void serial_Receive();
// What the reader does with each line: a line containing "$GNRMC" is parsed.
void handle_nmea_line(const char* line);
// Scans one assembled line, prints the fix and publishes it.
void parse_gnrmc(const char* line);
