// boatsim: a boat on the water for boatd without a board. It follows the
// motor pins that boatd drives through the GPIO stand-in (from the stand-in's
// state file), moves a two-thruster boat, and writes what a multi-constellation
// GNSS receiver sends to a pseudo-terminal that stands in for the GNSS port.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "angles.h"
#include "boat.h"
#include "gnss_port.h"
#include "options.h"
#include "plane.h"
#include "receiver.h"
#include "sentences.h"

namespace {

constexpr int kStepsPerSecond = 50;
constexpr int64_t kNsPerSecond = 1'000'000'000;

std::atomic<bool> gStop{false};
std::atomic<bool> gSwitchSky{false};  // SIGUSR1: the sky goes from open to blocked, or back

void request_stop(int) { gStop.store(true); }
void request_switch(int) { gSwitchSky.store(true); }

void report_error(const std::string& text) { std::fprintf(stderr, "boatsim: %s\n", text.c_str()); }

int64_t clock_ns(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return int64_t{now.tv_sec} * kNsPerSecond + now.tv_nsec;
}

void sleep_until(int64_t monotonic_ns) {
  timespec until{static_cast<time_t>(monotonic_ns / kNsPerSecond), static_cast<long>(monotonic_ns % kNsPerSecond)};
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);  // a signal ends it early: the loop checks
}

// No file yet (boatd not started, or stopped and cleaned up): every pin unwritten, motors still.
GpioState read_gpio_state(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return parse_gpio_state(text.str());
}

void install_stop_handlers() {
  struct sigaction stop {};
  stop.sa_handler = request_stop;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);
  struct sigaction sky {};
  sky.sa_handler = request_switch;
  sigemptyset(&sky.sa_mask);
  sigaction(SIGUSR1, &sky, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options options;
  std::string error;
  if (!parse_options(argc, argv, options, error)) {
    report_error(error);
    std::fputs(usage(argv[0]).c_str(), stderr);
    return 2;
  }
  if (options.help) {
    std::fputs(usage(argv[0]).c_str(), stdout);
    return 0;
  }
  install_stop_handlers();

  GnssPort port;
  if (!open_gnss_port(port, options.device, error)) {
    report_error(error);
    return 1;
  }
  std::printf("boatsim: GNSS port %s, linked as %s; following %s\n", port.slave_path.c_str(), port.link.c_str(),
              options.state.c_str());

  Boat boat{options.latitude, options.longitude, options.heading, 0, 0};
  const Water water = make_water(options.current_speed, options.current_toward, options.dead_band);
  Receiver receiver = make_receiver(options.noise, options.seed);
  bool poor = options.poor_fix;
  std::vector<Constellation> sky = poor ? poor_sky() : default_sky();
  const int64_t step_ns = kNsPerSecond / kStepsPerSecond;
  const int64_t fix_period_ns = kNsPerSecond / options.rate;
  // Fixes fall on whole multiples of the period of UTC, as a receiver's do.
  int64_t next_fix_utc = (clock_ns(CLOCK_REALTIME) / fix_period_ns + 1) * fix_period_ns;
  int64_t next_step = clock_ns(CLOCK_MONOTONIC);
  long fix_number = 0;
  Reading frozen;  // the fix before, which a frozen receiver repeats

  while (!gStop.load()) {
    next_step += step_ns;
    sleep_until(next_step);
    if (gStop.load()) break;

    GpioState gpio = read_gpio_state(options.state);
    double left = motor_drive(gpio, kLeftMotor);
    double right = motor_drive(gpio, kRightMotor);
    step_boat(boat, left, right, 1.0 / kStepsPerSecond, water);
    drain_gnss(port);

    int64_t now_utc = clock_ns(CLOCK_REALTIME);
    // The clock was set back: start again from now rather than fall silent until it catches up.
    if (next_fix_utc - now_utc > 2 * fix_period_ns) next_fix_utc = (now_utc / fix_period_ns + 1) * fix_period_ns;
    if (now_utc < next_fix_utc) continue;
    if (gSwitchSky.exchange(false)) {
      poor = !poor;
      sky = poor ? poor_sky() : default_sky();
    }
    Reading reading = read_receiver(receiver, boat, water, 1.0 / options.rate);
    ++fix_number;
    const char* fault = "";
    if (options.freeze_from > 0 && fix_number >= options.freeze_from) {
      reading = frozen;
      fault = ", frozen";
    } else if (fix_number == options.wild_fix) {
      reading.longitude = wrap180(reading.longitude + plane_east_degrees(options.wild_east, reading.latitude));
      fault = ", wild";
    }
    frozen = reading;
    ReceiverFix fix{next_fix_utc / 1'000'000, reading.latitude, reading.longitude, reading.speed_knots,
                    reading.course_degrees};
    next_fix_utc = (now_utc / fix_period_ns + 1) * fix_period_ns;  // after a stall, skip the missed fixes
    int dropped = options.keep_backlog ? 0 : discard_unread(port);
    std::string burst = nmea_burst(fix, sky);
    size_t written = write_gnss(port, burst);
    std::printf(
        "fix %.6f %.6f %.2f kn %.1f deg, drive left %.2f right %.2f, wrote %zu of %zu bytes, %d unread dropped, "
        "%d satellites, HDOP %.2f%s\n",
        fix.latitude, fix.longitude, fix.speed_knots, fix.course_degrees, left, right, written, burst.size(), dropped,
        satellites_used(sky), hdop_of(sky), fault);
  }

  close_gnss_port(port);
  std::printf("boatsim: stopped\n");
  return 0;
}
