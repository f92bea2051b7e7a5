// boatsim's command line.
#pragma once

#include <string>

struct Options {
  std::string device = "gnss";       // link to the GNSS port, for boatd's serial device setting
  std::string state = "gpio.state";  // the GPIO stand-in's state file (its GPIO_SIM_STATE)
  double latitude = 53.5640;         // start: the middle of the Outer Alster, Hamburg
  double longitude = 10.0070;
  double heading = 0;         // degrees true
  int rate = 1;               // fixes per second
  bool keep_backlog = true;  // let unread output wait in the port, as a real UART does
  bool help = false;
};

constexpr int kMaxRate = 10;

// Fills options from the arguments; false with the reason in error.
bool parse_options(int argc, const char* const* argv, Options& options, std::string& error);
// The usage text, for --help and errors.
std::string usage(const char* program);
