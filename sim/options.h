// boatsim's command line.
#pragma once

#include <cstdint>
#include <string>

struct Options {
  std::string device = "gnss";       // link to the GNSS port, for boatd's serial device setting
  std::string state = "gpio.state";  // the GPIO stand-in's state file (its GPIO_SIM_STATE)
  double latitude = 53.5640;         // start: the middle of the Outer Alster, Hamburg
  double longitude = 10.0070;
  double heading = 0;         // degrees true
  int rate = 1;               // fixes per second
  bool keep_backlog = true;   // let unread output wait in the port, as a real UART does
  double current_speed = 0;   // m/s; the water's current, 0: calm
  double current_toward = 0;  // degrees true the current flows toward
  double noise = 0;           // m, the receiver's white noise (and its wandering offset); 0: exact
  uint64_t seed = 1;          // the noise's random numbers
  double dead_band = 0;       // boatd's level below which a propeller does not turn
  bool poor_fix = false;      // start under a mostly blocked sky (SIGUSR1 switches it)
  // The receiver's faults, by the number of the fix (the first is 1; 0: none).
  long wild_fix = 0;     // this fix lies wild_east metres east of the truth
  double wild_east = 0;  // m; negative: west
  long freeze_from = 0;  // from this fix on the receiver repeats the one before, with fresh times
  bool help = false;
};

constexpr int kMaxRate = 10;
constexpr double kMaxCurrent = 5;     // m/s
constexpr double kMaxNoise = 100;     // m
constexpr double kMaxDeadBand = 100;  // a level
constexpr double kMaxWildM = 100000;

// Fills options from the arguments; false with the reason in error.
bool parse_options(int argc, const char* const* argv, Options& options, std::string& error);
// The usage text, for --help and errors.
std::string usage(const char* program);
