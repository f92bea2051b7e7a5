// boatsim's command line.
#include "options.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

// The whole text must be a number.
bool to_double(const char* text, double& value) {
  // strtod leaves end at the first character it could not use, so end == text means no number was
  // found and a non-zero *end means something follows it, as in "12x". It sets errno only on a
  // range error such as "1e999" and never clears it, hence the reset before the call. "inf" and
  // "nan" parse without an error, so isfinite has to refuse them.
  char* end = nullptr;
  errno = 0;
  value = std::strtod(text, &end);
  return end != text && *end == '\0' && errno == 0 && std::isfinite(value);
}

// Two numbers and a comma between.
bool to_pair(const std::string& text, double& first, double& second) {
  // The split is at the first comma, so "1,2,3" leaves "2,3" for the second number, which
  // to_double refuses at its comma. An empty half fails too. The outputs may be written even when
  // the result is false, so callers pass locals and copy them once everything has passed.
  size_t comma = text.find(',');
  return comma != std::string::npos && to_double(text.substr(0, comma).c_str(), first) &&
         to_double(text.substr(comma + 1).c_str(), second);
}

// Takes "LAT,LON" in decimal degrees. Both limits are inclusive, and options is written only after
// both numbers have passed, so a refused value leaves the earlier start position in place.
bool parse_start(const std::string& text, Options& options) {
  double latitude = 0;
  double longitude = 0;
  if (!to_pair(text, latitude, longitude)) return false;
  // Near the poles a local east-north model and degrees of longitude stop making sense.
  if (std::fabs(latitude) > 85 || std::fabs(longitude) > 180) return false;
  options.latitude = latitude;
  options.longitude = longitude;
  return true;
}

// Takes "SPEED,TOWARD". The speed may equal kMaxCurrent, but the direction stops short of 360 so
// that north has one spelling: "0.5,0" is accepted, "0.5,360" is not.
bool parse_current(const std::string& text, Options& options) {
  double speed = 0;
  double toward = 0;
  if (!to_pair(text, speed, toward)) return false;
  if (speed < 0 || speed > kMaxCurrent || toward < 0 || toward >= 360) return false;
  options.current_speed = speed;
  options.current_toward = toward;
  return true;
}

// A whole decimal number, no sign, that fits 64 bits.
bool parse_seed(const std::string& text, uint64_t& seed) {
  // The digits-only test comes first because strtoull by itself skips leading blanks and accepts a
  // sign: it would turn "-1" into 18446744073709551615. Empty text contains no wrong character, so
  // it needs its own test.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  // Digits alone can still be too large: 18446744073709551616 is one past the 64-bit range, and
  // strtoull reports it through errno.
  if (errno != 0 || *end != '\0') return false;
  seed = value;
  return true;
}

// A fix's number: a whole number from 1, no sign.
bool parse_fix_number(const std::string& text, long& number) {
  // parse_seed does the digit and 64-bit checks. 0 is refused because Options uses it for "no such
  // fault", and the LONG_MAX limit keeps the cast below from changing the value.
  uint64_t value = 0;
  if (!parse_seed(text, value) || value < 1 || value > static_cast<uint64_t>(LONG_MAX)) return false;
  number = static_cast<long>(value);
  return true;
}

// Takes "N,EAST". It splits the text itself instead of using to_pair, since N has to be a whole
// number and to_double would let "1.5" through. "12,-40" puts fix 12 forty metres west of the
// truth; the limit on the distance holds in both directions.
bool parse_wild_fix(const std::string& text, Options& options) {
  size_t comma = text.find(',');
  long number = 0;
  double east = 0;
  if (comma == std::string::npos || !parse_fix_number(text.substr(0, comma), number) ||
      !to_double(text.substr(comma + 1).c_str(), east) || std::fabs(east) > kMaxWildM)
    return false;
  // The two fields belong together, so they are set only once both halves have passed.
  options.wild_fix = number;
  options.wild_east = east;
  return true;
}

}  // namespace

// Goes through the arguments once, left to right. When an option is repeated the last value wins,
// and on failure options keeps whatever was set before the bad argument. --help does not end the
// loop, so a mistake after it still makes the result false.
bool parse_options(int argc, const char* const* argv, Options& options, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    std::string_view name = argv[i];
    if (name == "--help" || name == "-h") {
      options.help = true;
      continue;
    }
    if (name == "--drop-backlog") {
      options.keep_backlog = false;
      continue;
    }
    if (name == "--poor-fix") {
      options.poor_fix = true;
      continue;
    }
    // Unknown names are turned away before a value is looked for. That way the last else of the
    // chain below can only mean a bad value. A new option with a value has to be added both here
    // and in the chain, or it is reported as unknown.
    if (name != "--device" && name != "--state" && name != "--start" && name != "--heading" && name != "--rate" &&
        name != "--current" && name != "--noise" && name != "--seed" && name != "--dead-band" && name != "--wild-fix" &&
        name != "--freeze-from") {
      error = "unknown option " + std::string(name);
      return false;
    }
    // This must come before the ++i below, which would otherwise step past the last argument.
    if (i + 1 == argc) {
      error = std::string(name) + " needs a value";
      return false;
    }
    // The next argument is taken as it stands, even with a leading dash, so that "--start
    // -33.9,18.4" works. The increment keeps the loop from reading the value as an option name.
    std::string value = argv[++i];
    double number = 0;
    // Each condition joins the name with the check of its value, so a value that fails falls
    // through to the final else. Where a branch is empty, the parse function in its condition has
    // already stored the result.
    if (name == "--device" && !value.empty()) {
      options.device = value;
    } else if (name == "--state" && !value.empty()) {
      options.state = value;
    } else if (name == "--start" && parse_start(value, options)) {
    } else if (name == "--heading" && to_double(value.c_str(), number) && number >= 0 && number < 360) {
      options.heading = number;
    } else if (name == "--rate" && to_double(value.c_str(), number) && number == std::floor(number) && number >= 1 &&
               number <= kMaxRate) {
      // The cast loses nothing, as the condition has made sure that the number is whole and within
      // 1 to kMaxRate. "2.0" and "1e1" pass as 2 and 10, while "2.5" is refused.
      options.rate = static_cast<int>(number);
    } else if (name == "--current" && parse_current(value, options)) {
    } else if (name == "--noise" && to_double(value.c_str(), number) && number >= 0 && number <= kMaxNoise) {
      options.noise = number;
    } else if (name == "--seed" && parse_seed(value, options.seed)) {
    } else if (name == "--dead-band" && to_double(value.c_str(), number) && number >= 0 && number <= kMaxDeadBand) {
      options.dead_band = number;
    } else if (name == "--wild-fix" && parse_wild_fix(value, options)) {
    } else if (name == "--freeze-from" && parse_fix_number(value, options.freeze_from)) {
    } else {
      error = "bad value for " + std::string(name) + ": " + value;
      return false;
    }
  }
  return true;
}

// The limits come from the constants in options.h, and the arguments must stay in the order and
// type of their placeholders: %d for the int rate, %g for the doubles. %g prints 100000 in full
// but would show 1000000 as 1e+06. The defaults are typed into the text, so a change to an
// initializer in Options needs one here. snprintf cuts off what exceeds the buffer.
std::string usage(const char* program) {
  char text[2048];
  std::snprintf(text, sizeof text,
                "usage: %s [options]\n"
                "A boat on the water for boatd: follows the GPIO stand-in's motor pins and writes\n"
                "the NMEA output of a GNSS receiver to a pseudo-terminal.\n"
                "  --device PATH     link to the GNSS port, boatd's serial device (default gnss)\n"
                "  --state PATH      the stand-in's state file, its GPIO_SIM_STATE (default gpio.state)\n"
                "  --start LAT,LON   start position in decimal degrees, south and west negative\n"
                "                    (default 53.5640,10.0070)\n"
                "  --heading DEG     start heading, degrees true (default 0)\n"
                "  --rate HZ         fixes per second, 1 to %d (default 1)\n"
                "  --drop-backlog    each fix replaces what boatd has not read yet; by default\n"
                "                    unread output waits in the port, as on a real one\n"
                "  --current SPEED,TOWARD  a water current of SPEED m/s (0 to %g) flowing toward\n"
                "                    TOWARD degrees true (default none)\n"
                "  --noise METRES    the receiver's white noise, that standard deviation, and a\n"
                "                    slowly wandering offset beneath it (0 to %g; default 0, exact)\n"
                "  --seed N          the noise's random numbers (default 1)\n"
                "  --dead-band LEVEL a propeller does not turn below this level (0 to %g; default 0)\n"
                "  --poor-fix        start under a mostly blocked sky: 4 satellites, HDOP 4.8;\n"
                "                    by default 12 satellites, HDOP 0.79. SIGUSR1 switches\n"
                "                    between the two\n"
                "  --wild-fix N,EAST fix number N (the first is 1) lies EAST metres east of the\n"
                "                    truth (west if negative, up to %g), as after a multipath jump\n"
                "  --freeze-from N   from fix number N on, the receiver repeats the fix before it\n"
                "                    with fresh times, as a receiver that has hung\n",
                program, kMaxRate, kMaxCurrent, kMaxNoise, kMaxDeadBand, kMaxWildM);
  return text;
}
