// The GNSS receiver: its serial port, opened again whenever it goes, and the
// reader thread's loop around the NMEA parser.
#include "serial.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "gpsd.h"
#include "position.h"

int fd = -1;

namespace {

// Written by serial_Init before the reader thread starts; read by the reader.
GnssSettings gGnss;
bool gGnssEnabled = false;  // false until serial_Init has the settings

// The reader thread's choice of one fix per fix time (tests call the same
// functions on their own thread, never beside a reader).
FixChoice gChoice{};

constexpr short kGoneEvents = POLLHUP | POLLERR | POLLNVAL;

void sleep_ms(int ms) {
  timespec delay{ms / 1000, (ms % 1000) * 1'000'000L};
  while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
  }
}

// True when the port has bytes to read within the settle time.
bool more_arriving(int port) {
  pollfd ready{port, POLLIN, 0};
  return poll(&ready, 1, kDrainSettleMs) > 0 && (ready.revents & POLLIN) != 0;
}

// True when the port has hung up (the receiver unplugged, the other end of a
// pseudo-terminal closed).
bool hung_up(int port) {
  pollfd state{port, POLLIN, 0};
  return poll(&state, 1, 0) > 0 && (state.revents & kGoneEvents) != 0;
}

bool read_failed(ssize_t n) { return n < 0 && errno != EAGAIN && errno != EINTR; }

// Why the port went, for its one line: a read's error, or a hang-up.
struct Gone {
  bool gone = false;
  int error = 0;  // 0: hung up
};

void feed(SerialLine& line, const char* bytes, ssize_t n) {
  serial_feed(line, bytes, static_cast<int>(n), handle_nmea_line);
}

// interval > 0: everything that arrived since the last poll, so no fix waits
// longer than one interval and the port's input queue never fills.
Gone read_what_waits(SerialLine& line, char* buffer) {
  const int most = kDrainBytesPerSecond * gGnss.interval;
  for (int taken = 0; taken < most;) {
    ssize_t n = read(fd, buffer, kReadSize);
    if (n > 0) {
      buffer[n] = '\0';
      feed(line, buffer, n);
      taken += static_cast<int>(n);
      continue;
    }
    if (read_failed(n)) return {true, errno};
    if (n < 0 && errno == EAGAIN && more_arriving(fd)) continue;
    break;  // nothing more waiting, or end of file
  }
  return {hung_up(fd), 0};
}

// interval = 0: waits on the port and hands each line on as its line feed comes in.
Gone read_as_it_arrives(SerialLine& line, char* buffer) {
  pollfd port{fd, POLLIN, 0};
  if (poll(&port, 1, -1) < 0) return {errno != EINTR, errno};
  if ((port.revents & POLLIN) != 0) {
    ssize_t n = read(fd, buffer, kReadSize);
    if (n > 0) {
      buffer[n] = '\0';
      feed(line, buffer, n);
      return {};
    }
    if (read_failed(n)) return {true, errno};
  }
  if ((port.revents & kGoneEvents) != 0) return {true, 0};
  // Readable but nothing read: a file that is not a terminal, at its end, or
  // a port whose attributes end reads at once. Wait as the default does.
  sleep(kDefaultGnssIntervalSeconds);
  return {};
}

bool open_again() {
  int port = init_serial(gGnss.device.c_str(), serial_speed(gGnss.baud), false);
  if (port < 0) return false;
  fd = port;
  std::printf("Serial communication started...\n");
  std::fflush(stdout);
  return true;
}

void report_gone(const Gone& gone) {
  std::fprintf(stderr, "boatd: GNSS port %s lost: %s\n", gGnss.device.c_str(),
               gone.error != 0 ? std::strerror(gone.error) : "hung up");
}

void publish(const RmcFix& fix) {
  Position position;
  bool has_position = position_from_rmc(fix, &position);
  report_fix(fix, has_position ? &position : nullptr);
}

}  // namespace

speed_t serial_speed(int baud) {
  switch (baud) {
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    default:
      return B0;
  }
}

int init_serial(const char* path, speed_t speed, bool report) {
  int port = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (port < 0) {
    if (report) std::perror("open serial port");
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

int serial_Init(const GnssSettings& settings) {
  fd = -1;
  gGnssEnabled = true;
  gGnss = settings;
  gChoice = FixChoice{};
  if (gGnss.source == GnssSource::Gpsd) return 0;  // no serial port: gpsd has the receiver
  fd = init_serial(gGnss.device.c_str(), serial_speed(gGnss.baud));
  if (fd == -1) return -1;
  std::printf("Serial communication started...\n");
  return 0;
}

void handle_nmea_line(const char* line) {
  if (is_rmc(line)) {
    parse_gnrmc(line);
    return;
  }
  RmcFix fix;
  if (release_pending(gChoice, &fix)) {
    publish(fix);
    std::fflush(stdout);
  }
}

void end_of_delivery() {
  RmcFix fix;
  if (!release_pending(gChoice, &fix)) return;
  publish(fix);
  std::fflush(stdout);
}

void serial_Receive() {
  if (!gGnssEnabled) {
    for (;;) pause();  // no receiver: the settings were refused
  }
  if (gGnss.source == GnssSource::Gpsd) gpsd_receive(gGnss.host.c_str(), gGnss.port);
  SerialLine line{};
  char buffer[kReadBufferSize];
  int wait_ms = kReopenFirstMs;
  for (;;) {
    if (fd < 0) {
      sleep_ms(wait_ms);
      wait_ms = std::min(wait_ms * 2, kReopenMaxMs);
      if (open_again()) {
        wait_ms = kReopenFirstMs;
        line = SerialLine{};  // nothing of a line from the port before
      }
      continue;
    }
    Gone gone = gGnss.interval == 0 ? read_as_it_arrives(line, buffer) : read_what_waits(line, buffer);
    end_of_delivery();
    if (gone.gone) {
      report_gone(gone);
      close(fd);
      fd = -1;
      continue;
    }
    if (gGnss.interval > 0) sleep(static_cast<unsigned>(gGnss.interval));
  }
}

void parse_gnrmc(const char* line) {
  RmcFix fix;
  switch (parse_rmc(line, fix)) {
    case RmcOutcome::Fix: {
      RmcFix now[kMaxFixesOut];
      int count = choose_fix(gChoice, fix, now);
      for (int i = 0; i < count; ++i) publish(now[i]);
      break;
    }
    case RmcOutcome::InvalidStatus:
      end_of_delivery();  // a fix held back is older than this sentence
      std::printf("GNRMC data is invalid (status: %c)\n", fix.status);
      break;
    case RmcOutcome::NotScanned:
      end_of_delivery();
      std::printf("Failed to parse GNRMC sentence.\n");
      break;
  }
  std::fflush(stdout);
}
