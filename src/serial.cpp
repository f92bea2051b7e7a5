// The GNSS serial port and the GNRMC reader.
#include "serial.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mqttjson.h"

int fd = -1;

namespace {

// The field widths below are kTimeChars and kCoordinateChars + 1.
constexpr char kGnrmcPattern[] = "$GNRMC,%10[^,],%c,%17[^,],%c,%17[^,],%c";
static_assert(kTimeChars == 10 && kCoordinateChars + 1 == 17, "widths in kGnrmcPattern");
constexpr int kGnrmcConversions = 6;

// The value of one hex digit, either case; -1 for any other character.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// True when the port has bytes to read within the settle time.
bool more_arriving(int port) {
  pollfd ready{port, POLLIN, 0};
  return poll(&ready, 1, kDrainSettleMs) > 0;
}

}  // namespace

void serial_feed(SerialLine& line, const char* bytes, int n, void (*on_line)(const char*)) {
  for (int i = 0; i < n; ++i) {
    char c = bytes[i];
    if (c == '$') {
      line.index = 0;
      line.text[0] = '\0';
      line.open = true;
    }
    if (!line.open) continue;  // between a line feed and the next "$"
    if (line.index < kLineMaxChars) {
      line.text[line.index++] = c;
      line.text[line.index] = '\0';
    }
    // The first line feed ends the line, also one dropped from a full line.
    if (c == '\n') {
      line.open = false;
      on_line(line.text);
    }
  }
}

bool nmea_checksum_ok(const char* line) {
  const char* star = std::strchr(line, '*');
  if (star == nullptr) return true;
  const char* p = line[0] == '$' ? line + 1 : line;
  unsigned sum = 0;
  for (; p < star; ++p) sum ^= static_cast<unsigned char>(*p);
  int high = hex_value(star[1]);
  if (high < 0) return false;
  int low = hex_value(star[2]);
  if (low < 0) return false;
  return static_cast<unsigned>(high * 16 + low) == sum;
}

// $GNRMC,123519.00,A,4807.03812,N,01131.00025,E,0.02,,230394,,,A,V*22
//   1 time (UTC) hhmmss.ss   2 status, A valid, V void
//   3 latitude ddmm.mmmm     4 N or S
//   5 longitude dddmm.mmmm   6 E or W
//   then speed, course, date, variation, mode, nav status: not used
GnrmcOutcome scan_gnrmc(const char* line, GnrmcFields& fields) {
  fields = GnrmcFields{};
  if (!nmea_checksum_ok(line)) return GnrmcOutcome::NotScanned;
  int scanned = std::sscanf(line, kGnrmcPattern, fields.time, &fields.status, fields.latitude,
                            &fields.north_south, fields.longitude, &fields.east_west);
  if (scanned != kGnrmcConversions) return GnrmcOutcome::NotScanned;
  if (std::strlen(fields.latitude) > kCoordinateChars || std::strlen(fields.longitude) > kCoordinateChars)
    return GnrmcOutcome::NotScanned;
  return fields.status == 'A' ? GnrmcOutcome::Fix : GnrmcOutcome::InvalidStatus;
}

int init_serial(const char* path, speed_t speed) {
  int port = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (port < 0) {
    std::perror("open serial port");
    return -1;
  }
  // A port that refuses attributes (not a terminal) is used as it is.
  termios attributes{};
  tcgetattr(port, &attributes);
  cfsetispeed(&attributes, speed);
  cfsetospeed(&attributes, speed);

  attributes.c_cflag &= ~PARENB;
  attributes.c_cflag &= ~CSTOPB;
  attributes.c_cflag &= ~CSIZE;
  attributes.c_cflag |= CS8;
  attributes.c_cflag |= CREAD | CLOCAL;

  attributes.c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG);
  // Raw input: the bytes reach the reader exactly as the receiver sent them,
  // no CR/LF translation, no stripping, no break or parity marks.
  attributes.c_lflag &= ~(IEXTEN | ECHONL);
  attributes.c_iflag &= ~(IXON | IXOFF | IXANY);
  attributes.c_iflag &= ~(ICRNL | INLCR | IGNCR | IUCLC | ISTRIP | IGNBRK | BRKINT | PARMRK);

  attributes.c_oflag &= ~OPOST;

  tcsetattr(port, TCSANOW, &attributes);
  return port;
}

int serial_Init() {
  fd = init_serial(BOATD_SERIAL_DEVICE, kSerialSpeed);
  if (fd == -1) return -1;
  std::printf("Serial communication started...\n");
  return 0;
}

void handle_nmea_line(const char* line) {
  if (std::strstr(line, "$GNRMC") != nullptr) parse_gnrmc(line);
}

void serial_Receive() {
  SerialLine line{};
  char buffer[kReadBufferSize];
  for (;;) {
    // Everything that arrived since the last poll, so no fix waits longer
    // than one poll interval and the port's input queue never fills.
    for (int taken = 0; taken < kDrainBytesPerPoll;) {
      ssize_t n = read(fd, buffer, kReadSize);
      if (n > 0) {
        buffer[n] = '\0';
        serial_feed(line, buffer, static_cast<int>(n), handle_nmea_line);
        taken += static_cast<int>(n);
        continue;
      }
      if (n < 0 && errno == EAGAIN && more_arriving(fd)) continue;
      break;  // nothing more waiting, end of file, or no port
    }
    sleep(kPollSeconds);
  }
}

void parse_gnrmc(const char* line) {
  GnrmcFields fields;
  switch (scan_gnrmc(line, fields)) {
    case GnrmcOutcome::Fix:
      std::printf("Time (UTC): %s\n", fields.time);
      std::printf("Latitude: %s\n", fields.latitude);
      std::printf("Longitude: %s\n", fields.longitude);
      mqtt_wirte(fields.latitude);
      mqtt_wirte(fields.longitude);
      break;
    case GnrmcOutcome::InvalidStatus:
      std::printf("GNRMC data is invalid (status: %c)\n", fields.status);
      break;
    case GnrmcOutcome::NotScanned:
      std::printf("Failed to parse GNRMC sentence.\n");
      break;
  }
  std::fflush(stdout);
}
