// The GNSS receiver on a serial port: its port, opened again whenever it goes,
// and the reader thread's loop around the NMEA parser.
#include "serial.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "backoff.h"
#include "clock.h"
#include "fixes.h"
#include "position.h"
#include "source.h"

int fd = -1;

namespace {

using Clock = MonotonicClock;
constexpr int kMsPerSecond = 1000;

void parse_gnrmc(const char* line);

// The terminal speed code for a baud rate of kGnssBauds; B0 for any other.
speed_t serial_speed(int baud) {
  for (const GnssBaud& entry : kGnssBauds)
    if (entry.baud == baud) return entry.code;
  return B0;
}

// Written by serial_start before the reader thread starts; read by the reader.
GnssSettings gGnss;
// The source serial_Init started; null before.
const PositionSource* gSource = nullptr;

// The reader thread's choice of one fix per fix time (tests call the same
// functions on their own thread, never beside a reader).
FixChoice gChoice{};
// The reader's latest GGA, whose quality goes out with the fix of its time.
bool gHasGga = false;
GgaFix gGga{};

// With interval > 0 the reader still reads each sentence as it arrives, so
// the pilot steers by every fix at once (fix_store); only their publication
// keeps the interval's cadence: the fixes of an interval go out together at
// its end, as a read of the port every interval gave them. Set by the reader
// for its run; the reader's alone, as are the fixes it holds.
bool gCadence = false;
// Never destroyed: the reader is not waited for at the process's end, and
// may still hold fixes while the exit runs the destructors.
std::vector<Fix>& gHeld = *new std::vector<Fix>;
// The RMC sentences (some 70 characters) the fastest port, 115200 baud,
// carries in the built-in interval, twice over: past it the oldest go, so a
// long interval holds no more than this.
constexpr size_t kMaxHeldFixes = 1024;

constexpr short kGoneEvents = POLLHUP | POLLERR | POLLNVAL;

bool read_failed(ssize_t n) { return n < 0 && errno != EAGAIN && errno != EINTR; }

// What one turn of the reader ended with.
struct Delivery {
  bool gone = false;  // the port went: error 0 means it hung up
  int error = 0;
  bool timed_out = false;  // nothing came within the wait
  bool stopped = false;
};

void feed(SerialLine& line, const char* bytes, ssize_t n) {
  serial_feed(line, bytes, static_cast<int>(n), handle_nmea_line);
}

// Waits on the port (at most timeout_ms, -1: for ever) and hands each line
// on as its line feed comes in.
Delivery read_as_it_arrives(SerialLine& line, char* buffer, int timeout_ms) {
  short events = 0;
  switch (source_wait(fd, POLLIN, timeout_ms, &events)) {
    case SourceWait::kStopped:
      return {.stopped = true};
    case SourceWait::kTimeout:
      return {.timed_out = true};
    case SourceWait::kFailed:
      return {true, errno};
    case SourceWait::kReady:
      break;
  }
  if ((events & POLLIN) != 0) {
    ssize_t n = read(fd, buffer, kReadSize);
    if (n > 0) {
      buffer[n] = '\0';
      feed(line, buffer, n);
      return {};
    }
    if (read_failed(n)) return {true, errno};
  }
  if ((events & kGoneEvents) != 0) return {true, 0};
  // Readable but nothing read: a file that is not a terminal, at its end, or
  // a port whose attributes end reads at once. Wait as the default does.
  if (source_wait(-1, 0, kDefaultGnssIntervalSeconds * kMsPerSecond) == SourceWait::kStopped) return {.stopped = true};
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

void report_gone(const Delivery& gone) {
  std::fprintf(stderr, "boatd: GNSS port %s lost: %s\n", gGnss.device.c_str(),
               gone.error != 0 ? std::strerror(gone.error) : "hung up");
}

void publish(const RmcFix& rmc) {
  Fix fix;
  // Fixes reach the choice only with a position on the earth (parse_gnrmc).
  if (!fix_from_rmc(rmc, &fix)) return;
  if (gHasGga && gga_for_fix(gGga, rmc)) quality_from_gga(gGga, &fix.position);
  if (!gCadence) {
    publish_fix(fix);
    return;
  }
  // Kept as the latest now, for the pilot; judged now, published later.
  fix.position.has_fix_good = true;
  fix.position.fix_good = fix_store(fix.position);
  if (gHeld.size() >= kMaxHeldFixes) gHeld.erase(gHeld.begin());
  gHeld.push_back(fix);
}

// The fixes held for the end of the interval, in the order they came.
void release_held() {
  if (gHeld.empty()) return;
  for (const Fix& fix : gHeld) publish_held_fix(fix);
  gHeld.clear();
  std::fflush(stdout);
}

// Milliseconds from now to at, none below 0.
int ms_until(Clock::time_point at) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

bool serial_start(const GnssSettings& settings) {
  gGnss = settings;
  gChoice = FixChoice{};
  gHasGga = false;
  fd = init_serial(gGnss.device.c_str(), serial_speed(gGnss.baud));
  if (fd == -1) return false;
  std::printf("Serial communication started...\n");
  return true;
}

void serial_run() {
  SerialLine line{};
  char buffer[kReadBufferSize];
  Backoff backoff;
  const auto combined_wait = std::chrono::milliseconds(combined_wait_ms(gGnss.baud));
  bool holding = false;  // a fix waits for the GN one of its time, until hold_until
  Clock::time_point hold_until;
  gCadence = gGnss.interval > 0;
  gHeld.clear();
  const auto period = std::chrono::seconds(gGnss.interval);
  Clock::time_point release_at = Clock::now() + period;  // the end of the interval under way
  for (;;) {
    if (gCadence && Clock::now() >= release_at) {
      release_held();
      while (release_at <= Clock::now()) release_at += period;
    }
    if (fd < 0) {
      if (source_wait(-1, 0, backoff_next(backoff)) == SourceWait::kStopped) break;
      if (open_again()) {
        backoff_reset(backoff);
        line = SerialLine{};  // nothing of a line from the port before
      }
      continue;
    }
    int wait_ms = holding ? ms_until(hold_until) : -1;
    if (!gHeld.empty()) {
      int release_ms = ms_until(release_at);
      if (wait_ms < 0 || release_ms < wait_ms) wait_ms = release_ms;
    }
    Delivery delivery = read_as_it_arrives(line, buffer, wait_ms);
    if (delivery.stopped) break;
    // A wait that ended for the interval's end leaves the hold as it was.
    if (delivery.timed_out && holding && Clock::now() >= hold_until)
      combined_missed(gChoice);  // this receiver sends no GN after all
    if (!delivery.gone && awaits_combined(gChoice)) {
      if (!holding) hold_until = Clock::now() + combined_wait;
      holding = true;
    } else {
      holding = false;
      end_of_delivery();
    }
    if (delivery.gone) {
      release_held();  // the receiver's last fixes, not held over the outage
      report_gone(delivery);
      close(fd);
      fd = -1;
      continue;
    }
  }
  end_of_delivery();
  release_held();
  gCadence = false;
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

const PositionSource kSerialSource{serial_start, serial_run, source_request_stop};

int combined_wait_ms(int baud) {
  if (baud <= 0) baud = kDefaultGnssBaud;  // the settings allow none such; no division by 0 all the same
  int bits = kMaxSentenceChars * kBitTimesPerChar;
  return (bits * kMsPerSecond + baud - 1) / baud + kDrainSettleMs;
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
  gSource = &source_for(settings.source);
  return gSource->start(settings) ? 0 : -1;
}


void serial_Receive() {
  if (gSource != nullptr) gSource->run();
}

void handle_nmea_line(const char* line) {
  if (is_rmc(line)) {
    parse_gnrmc(line);
    return;
  }
  // Kept before a fix held back goes: a GGA after its RMC is of the same time.
  GgaFix gga;
  if (is_gga(line) && parse_gga(line, gga) == GgaOutcome::Fix) {
    gGga = gga;
    gHasGga = true;
    // The GGA of the fix published last: the pilot judges that fix by it now;
    // the position topic carries it with the next fix.
    if (gChoice.has_published && gga_of_fix_time(gga, gChoice.published)) {
      Position quality;
      quality_from_gga(gga, &quality);
      fix_requalify(quality);
    }
  }
  end_of_delivery();  // the next sentence: a fix held back is not followed by its GN one
}

void end_of_delivery() {
  RmcFix fix;
  if (!release_pending(gChoice, &fix)) return;
  publish(fix);
  std::fflush(stdout);
}

namespace {

// Scans one RMC line, prints its outcome and hands a fix on to be published.
void parse_gnrmc(const char* line) {
  RmcFix fix;
  switch (parse_rmc(line, fix)) {
    case RmcOutcome::Fix: {
      Position position;
      if (!position_from_rmc(fix, &position)) {
        end_of_delivery();
        std::printf("GNRMC position is out of range.\n");
        break;
      }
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

}  // namespace
