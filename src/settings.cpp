// The deployment settings, from an INI file. Every key below, and no other:
//
//   [broker]
//   host = 192.168.1.10
//   port = 1883          ; optional: 1883, or 8883 with TLS
//   keepalive = 60       ; optional: seconds, 5 to 65535
//   username = boat      ; optional, with password
//   password = secret
//   cafile = /etc/boatd/ca.crt   ; optional: TLS, the broker's certificate verified
//   capath = /etc/ssl/certs      ; optional, instead of or beside cafile
//   certfile = /etc/boatd/boat.crt  ; optional client certificate, with keyfile
//   keyfile = /etc/boatd/boat.key
//   client_id = device/dovraship2   ; optional; each boat its own
//   topic = controlship/02          ; optional; each boat its own
//
//   [gnss]               ; optional, all of it
//   source = serial      ; serial or gpsd
//   device = /dev/ttyS2  ; the build's device by default
//   baud = 9600          ; 4800, 9600, 19200, 38400, 57600 or 115200
//   interval = 3         ; seconds between publications; 0: each fix as it arrives
//   host = localhost     ; gpsd's, with source = gpsd
//   port = 2947
//
//   [pilot]              ; optional, all of it
//   fix_timeout = 2      ; s, 0.2 to 10
//   max_s = 600          ; s, 1 to 86400
//   on_max_s = hold      ; hold or stop
//   hold_max_s = 86400   ; s, 60 to 604800
//   max_distance_m = 2000  ; 1 to 20000
//   radius_m = 3         ; 0.5 to 100
//   min_speed = 0.3      ; m/s, 0.05 to 5
//   min_level = 10       ; 0 to 100
//   cruise_level = 50    ; 1 to 100
//   home_route = track   ; track or direct
//   arrive = hold        ; hold or stop
//   on_link_loss = stop  ; stop, hold or home
//   link_loss_s = 10     ; s, 1 to 3600
//   under_way_s = 30     ; s, 0 to 86400
//   min_satellites = 6   ; 3 to 64
//   max_hdop = 2.5       ; 0.5 to 20
//   good_fix_s = 10      ; s, 0 to 600
//   state_file = /var/lib/boatd/pilot.state  ; the build's state file by default
//
//   [gpio]               ; optional, all of it: the kernel backend's pin map
//   pin26_chip = gpiochip0  ; each direction pin and pin 0: a GPIO chip (a
//   pin26_line = 12         ; name under /dev) and its line, 0 to 4095;
//                           ; likewise pin24_, pin5_, pin7_ and pin0_
//   pin21_pwmchip = 0       ; each PWM pin (21, 2): pwmchipN, 0 to 1023,
//   pin21_channel = 0       ; and its channel, 0 to 63; likewise pin2_
//   pwm_period_ns = 17083333  ; 10000 to 1000000000
#include "settings.h"

#include <fcntl.h>
#include <ini.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

namespace {

constexpr const char* kBrokerSection = "broker";
constexpr const char* kGnssSection = "gnss";
constexpr const char* kPilotSection = "pilot";
constexpr const char* kGpioSection = "gpio";
// The [gpio] keys name boatd's pins by their numbers.
static_assert(kLeftPin1 == 26 && kLeftPin2 == 24 && kRightPin1 == 5 && kRightPin2 == 7 && kStartupLowPin == 0 &&
              kLeftPwmPin == 21 && kRightPwmPin == 2);
// inih hands the reader a buffer of INI_MAX_LINE bytes: the longest line, its
// line feed and the terminator fit.
static_assert(kMaxSettingsLineChars + 2 <= INI_MAX_LINE);
// A key is named in a refusal only when it is a plain word of at most this
// many characters: anything else may be a value (a password) on a broken line.
constexpr size_t kMaxNamedKeyChars = 32;

// The settings that are numbers in a range, by section and name.
template <typename Number>
struct RangeSetting {
  const char* section;
  const char* name;
  Number& (*value)(Settings&);
  Number min, max;
};
using NumberSetting = RangeSetting<int>;
using DecimalSetting = RangeSetting<double>;

// Whole numbers.
const NumberSetting kNumberSettings[] = {
    {kBrokerSection, "port", [](Settings& s) -> int& { return s.broker.port; }, 1, 65535},
    {kBrokerSection, "keepalive", [](Settings& s) -> int& { return s.broker.keepalive; }, kMinKeepaliveSeconds,
     kMaxKeepaliveSeconds},
    {kGnssSection, "interval", [](Settings& s) -> int& { return s.gnss.interval; }, 0, kMaxGnssIntervalSeconds},
    {kGnssSection, "port", [](Settings& s) -> int& { return s.gnss.port; }, 1, 65535},
    {kPilotSection, "min_level", [](Settings& s) -> int& { return s.pilot.min_level; }, 0, 100},
    {kPilotSection, "cruise_level", [](Settings& s) -> int& { return s.pilot.cruise_level; }, 1, 100},
    {kPilotSection, "min_satellites", [](Settings& s) -> int& { return s.pilot.min_satellites; }, 3, 64},
    {kGpioSection, "pin26_line", [](Settings& s) -> int& { return s.gpio.left1.line; }, 0, kMaxGpioLine},
    {kGpioSection, "pin24_line", [](Settings& s) -> int& { return s.gpio.left2.line; }, 0, kMaxGpioLine},
    {kGpioSection, "pin5_line", [](Settings& s) -> int& { return s.gpio.right1.line; }, 0, kMaxGpioLine},
    {kGpioSection, "pin7_line", [](Settings& s) -> int& { return s.gpio.right2.line; }, 0, kMaxGpioLine},
    {kGpioSection, "pin0_line", [](Settings& s) -> int& { return s.gpio.startup.line; }, 0, kMaxGpioLine},
    {kGpioSection, "pin21_pwmchip", [](Settings& s) -> int& { return s.gpio.left_pwm.chip; }, 0, kMaxPwmChip},
    {kGpioSection, "pin21_channel", [](Settings& s) -> int& { return s.gpio.left_pwm.channel; }, 0, kMaxPwmChannel},
    {kGpioSection, "pin2_pwmchip", [](Settings& s) -> int& { return s.gpio.right_pwm.chip; }, 0, kMaxPwmChip},
    {kGpioSection, "pin2_channel", [](Settings& s) -> int& { return s.gpio.right_pwm.channel; }, 0, kMaxPwmChannel},
    {kGpioSection, "pwm_period_ns", [](Settings& s) -> int& { return s.gpio.pwm_period_ns; }, kMinPwmPeriodNs,
     kMaxPwmPeriodNs},
};

// Decimal numbers: seconds, metres, m/s.
const DecimalSetting kDecimalSettings[] = {
    {kPilotSection, "fix_timeout", [](Settings& s) -> double& { return s.pilot.fix_timeout; }, 0.2, 10},
    {kPilotSection, "max_s", [](Settings& s) -> double& { return s.pilot.max_s; }, 1, 86400},
    {kPilotSection, "hold_max_s", [](Settings& s) -> double& { return s.pilot.hold_max_s; }, 60, 604800},
    {kPilotSection, "max_distance_m", [](Settings& s) -> double& { return s.pilot.max_distance_m; }, 1, 20000},
    {kPilotSection, "radius_m", [](Settings& s) -> double& { return s.pilot.radius_m; }, 0.5, 100},
    {kPilotSection, "min_speed", [](Settings& s) -> double& { return s.pilot.min_speed; }, 0.05, 5},
    {kPilotSection, "link_loss_s", [](Settings& s) -> double& { return s.pilot.link_loss_s; }, 1, 3600},
    {kPilotSection, "under_way_s", [](Settings& s) -> double& { return s.pilot.under_way_s; }, 0, 86400},
    {kPilotSection, "max_hdop", [](Settings& s) -> double& { return s.pilot.max_hdop; }, 0.5, 20},
    {kPilotSection, "good_fix_s", [](Settings& s) -> double& { return s.pilot.good_fix_s; }, 0, 600},
};

// The settings that are one of a few words; the value is the word's place in the list.
struct WordSetting {
  const char* section;
  const char* name;
  std::vector<const char*> words;
  void (*set)(Settings&, int word);
};
const WordSetting kWordSettings[] = {
    {kGnssSection, "source", {"serial", "gpsd"},
     [](Settings& s, int word) { s.gnss.source = word == 0 ? GnssSource::Serial : GnssSource::Gpsd; }},
    {kPilotSection, "home_route", {"track", "direct"},
     [](Settings& s, int word) { s.pilot.home_route = word == 0 ? HomeRoute::kTrack : HomeRoute::kDirect; }},
    {kPilotSection, "arrive", {"hold", "stop"},
     [](Settings& s, int word) { s.pilot.arrive = word == 0 ? Arrival::kHold : Arrival::kStop; }},
    {kPilotSection,
     "on_max_s",
     {"hold", "stop"},
     [](Settings& s, int word) { s.pilot.on_max_s = word == 0 ? MaxTimeAction::kHold : MaxTimeAction::kStop; }},
    {kPilotSection,
     "on_link_loss",
     {std::begin(kLinkLossWords), std::end(kLinkLossWords)},
     [](Settings& s, int word) {
       constexpr LinkLossAction kActions[] = {LinkLossAction::kStop, LinkLossAction::kHold, LinkLossAction::kHome};
       s.pilot.on_link_loss = kActions[word];
     }},
};

// The settings that are plain texts, by section and name.
struct TextSetting {
  const char* section;
  const char* name;
  std::string& (*value)(Settings&);
  bool BrokerSettings::*given;  // or null
  bool may_be_empty = false;    // only a password: a login without one
};
const TextSetting kTextSettings[] = {
    {kBrokerSection, "host", [](Settings& s) -> std::string& { return s.broker.host; }, nullptr},
    {kBrokerSection, "username", [](Settings& s) -> std::string& { return s.broker.username; },
     &BrokerSettings::has_username},
    {kBrokerSection, "password", [](Settings& s) -> std::string& { return s.broker.password; },
     &BrokerSettings::has_password, true},
    {kBrokerSection, "cafile", [](Settings& s) -> std::string& { return s.broker.cafile; }, nullptr},
    {kBrokerSection, "capath", [](Settings& s) -> std::string& { return s.broker.capath; }, nullptr},
    {kBrokerSection, "certfile", [](Settings& s) -> std::string& { return s.broker.certfile; }, nullptr},
    {kBrokerSection, "keyfile", [](Settings& s) -> std::string& { return s.broker.keyfile; }, nullptr},
    {kBrokerSection, "client_id", [](Settings& s) -> std::string& { return s.broker.client_id; }, nullptr},
    {kBrokerSection, "topic", [](Settings& s) -> std::string& { return s.broker.topic; }, nullptr},
    {kGnssSection, "device", [](Settings& s) -> std::string& { return s.gnss.device; }, nullptr},
    {kGnssSection, "host", [](Settings& s) -> std::string& { return s.gnss.host; }, nullptr},
    {kPilotSection, "state_file", [](Settings& s) -> std::string& { return s.pilot.state_file; }, nullptr},
    {kGpioSection, "pin26_chip", [](Settings& s) -> std::string& { return s.gpio.left1.chip; }, nullptr},
    {kGpioSection, "pin24_chip", [](Settings& s) -> std::string& { return s.gpio.left2.chip; }, nullptr},
    {kGpioSection, "pin5_chip", [](Settings& s) -> std::string& { return s.gpio.right1.chip; }, nullptr},
    {kGpioSection, "pin7_chip", [](Settings& s) -> std::string& { return s.gpio.right2.chip; }, nullptr},
    {kGpioSection, "pin0_chip", [](Settings& s) -> std::string& { return s.gpio.startup.chip; }, nullptr},
};

// Why the parse stopped, for its one line; the first fault counts.
enum class Fault {
  None,
  BadNumber,
  BadDecimal,
  BadBaud,
  BadWord,
  EmptyValue,
  UnknownKey,
  KeyOutsideSections,
  UnknownSection
};

struct ParseState {
  Settings* settings = nullptr;
  int lines_read = 0;  // the line the handler is called for
  int fault_line = 0;
  bool has_broker_port = false;
  Fault fault = Fault::None;
  const NumberSetting* bad_number = nullptr;
  const DecimalSetting* bad_decimal = nullptr;
  const WordSetting* bad_word = nullptr;
  std::string key;      // the unknown key, when it is safe to name; a known key
  std::string section;  // its section
};

bool parse_number(const char* text, int min, int max, int* number) {
  const char* end = text + std::strlen(text);
  int value = 0;
  auto [stop, error] = std::from_chars(text, end, value);
  if (error != std::errc{} || stop != end || value < min || value > max) return false;
  *number = value;
  return true;
}

// A finite decimal number, the whole text, from min to max.
bool parse_decimal(const char* text, double min, double max, double* number) {
  const char* end = text + std::strlen(text);
  double value = 0;
  auto [stop, error] = std::from_chars(text, end, value, std::chars_format::fixed);
  if (error != std::errc{} || stop != end || !std::isfinite(value) || value < min || value > max) return false;
  *number = value;
  return true;
}

bool plain_word(const char* text) {
  size_t length = std::strlen(text);
  if (length == 0 || length > kMaxNamedKeyChars) return false;
  for (const char* c = text; *c != '\0'; ++c)
    if (!std::isalnum(static_cast<unsigned char>(*c)) && *c != '_' && *c != '-') return false;
  return true;
}

int stop(ParseState& state, Fault fault) {
  if (state.fault == Fault::None) {
    state.fault = fault;
    state.fault_line = state.lines_read;
  }
  return 0;
}

// inih's reader over the file's text, one line a call, counting lines, so a
// fault of the handler knows its line. The text was checked before: every
// line fits the buffer.
struct TextReader {
  const std::string* text;
  size_t at = 0;
  ParseState* state;
};
char* read_line(char* line, int size, void* stream) {
  auto* reader = static_cast<TextReader*>(stream);
  const std::string& text = *reader->text;
  if (reader->at >= text.size() || size < 1) return nullptr;
  size_t end = text.find('\n', reader->at);
  end = end == std::string::npos ? text.size() : end + 1;
  size_t length = std::min(end - reader->at, static_cast<size_t>(size) - 1);
  std::memcpy(line, text.data() + reader->at, length);
  line[length] = '\0';
  reader->at += length;
  ++reader->state->lines_read;
  return line;
}

// The baud of [gnss]: one of the speeds a port can be set to.
bool set_baud(ParseState& state, const char* value) {
  int baud = 0;
  bool known = parse_number(value, 0, kGnssBauds[std::size(kGnssBauds) - 1].baud, &baud) &&
               std::any_of(std::begin(kGnssBauds), std::end(kGnssBauds),
                           [baud](const GnssBaud& entry) { return entry.baud == baud; });
  if (known) state.settings->gnss.baud = baud;
  return known;
}

// The row of a settings table for the key name in section, or null.
template <typename Row, size_t N>
const Row* row_for(const Row (&table)[N], const char* section, const char* name) {
  for (const Row& row : table)
    if (std::strcmp(section, row.section) == 0 && std::strcmp(name, row.name) == 0) return &row;
  return nullptr;
}

int on_setting(void* user, const char* section, const char* name, const char* value) {
  auto* state = static_cast<ParseState*>(user);
  if (state->fault != Fault::None) return 1;  // the first fault is the one reported
  Settings& settings = *state->settings;
  bool broker = std::strcmp(section, kBrokerSection) == 0;
  bool gnss = std::strcmp(section, kGnssSection) == 0;
  bool pilot = std::strcmp(section, kPilotSection) == 0;
  bool gpio = std::strcmp(section, kGpioSection) == 0;
  if (section[0] == '\0') {
    state->key = plain_word(name) ? name : "";
    return stop(*state, Fault::KeyOutsideSections);
  }
  if (!broker && !gnss && !pilot && !gpio) {
    state->section = plain_word(section) ? section : "";
    return stop(*state, Fault::UnknownSection);
  }
  if (broker && std::strcmp(name, "port") == 0) state->has_broker_port = true;
  if (const NumberSetting* number = row_for(kNumberSettings, section, name)) {
    if (parse_number(value, number->min, number->max, &number->value(settings))) return 1;
    state->bad_number = number;
    return stop(*state, Fault::BadNumber);
  }
  if (const DecimalSetting* decimal = row_for(kDecimalSettings, section, name)) {
    if (parse_decimal(value, decimal->min, decimal->max, &decimal->value(settings))) return 1;
    state->bad_decimal = decimal;
    return stop(*state, Fault::BadDecimal);
  }
  if (const WordSetting* word = row_for(kWordSettings, section, name)) {
    for (size_t i = 0; i < word->words.size(); ++i) {
      if (std::strcmp(value, word->words[i]) != 0) continue;
      word->set(settings, static_cast<int>(i));
      return 1;
    }
    state->bad_word = word;
    return stop(*state, Fault::BadWord);
  }
  if (const TextSetting* text = row_for(kTextSettings, section, name)) {
    // An empty file name would turn TLS off, an empty host or name mean nothing.
    if (value[0] == '\0' && !text->may_be_empty) {
      state->key = text->name;
      state->section = text->section;
      return stop(*state, Fault::EmptyValue);
    }
    text->value(settings) = value;
    if (text->given != nullptr) settings.broker.*text->given = true;
    return 1;
  }
  if (gnss && std::strcmp(name, "baud") == 0) return set_baud(*state, value) ? 1 : stop(*state, Fault::BadBaud);
  state->key = plain_word(name) ? name : "";
  state->section = section;
  return stop(*state, Fault::UnknownKey);
}

// The line for a parse that stopped at error_line. Never the value: it may be the password.
void report_parse_error(const char* path, int error_line, const ParseState& state) {
  auto line = [&](const std::string& what) {
    std::fprintf(stderr, "boatd: settings file %s, line %d: %s\n", path, error_line, what.c_str());
  };
  // A line inih could not read at all came before any fault of a key.
  Fault fault = state.fault_line == error_line ? state.fault : Fault::None;
  switch (fault) {
    case Fault::BadNumber:
      line(std::string(state.bad_number->name) + " must be a number from " + std::to_string(state.bad_number->min) +
           " to " + std::to_string(state.bad_number->max));
      break;
    case Fault::BadDecimal: {
      char range[64];
      std::snprintf(range, sizeof range, " must be a number from %g to %g", state.bad_decimal->min,
                    state.bad_decimal->max);
      line(state.bad_decimal->name + std::string(range));
      break;
    }
    case Fault::BadBaud:
      line(std::string("baud must be ") + kGnssBaudList);
      break;
    case Fault::BadWord: {
      const std::vector<const char*>& words = state.bad_word->words;
      std::string choice = words.front();
      for (size_t i = 1; i < words.size(); ++i) choice += (i + 1 == words.size() ? " or " : ", ") + std::string(words[i]);
      line(std::string(state.bad_word->name) + " must be " + choice);
      break;
    }
    case Fault::EmptyValue:
      line(state.key + " in [" + state.section + "] must not be empty");
      break;
    case Fault::UnknownKey:
      line(state.key.empty() ? "not a setting" : "unknown key " + state.key + " in [" + state.section + "]");
      break;
    case Fault::KeyOutsideSections:
      line(state.key.empty() ? "not a setting" : "key " + state.key + " before any section");
      break;
    case Fault::UnknownSection:
      line(state.section.empty() ? "not a setting" : "unknown section [" + state.section + "]");
      break;
    case Fault::None:
      line("not a setting");
      break;
  }
}

bool group_or_others_read(int fd) {
  struct stat info {};
  return fstat(fd, &info) == 0 && (info.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

// Opens the named file (or directory) for reading, as the TLS library will.
// On failure prints the settings file's line and returns -1.
int open_named(const char* path, const char* name, const std::string& file, int flags, bool report) {
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0 && report)
    std::fprintf(stderr, "boatd: settings file %s: %s %s: %s\n", path, name, file.c_str(), std::strerror(errno));
  return fd;
}

bool readable(const char* path, const char* name, const std::string& file, bool report, int flags = 0) {
  if (file.empty()) return true;
  int fd = open_named(path, name, file, flags, report);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// The checks of the settings as a whole; one line for the first that fails.
bool check(const char* path, Settings& all, bool report) {
  BrokerSettings& settings = all.broker;
  auto refuse = [path, report](const char* what) {
    if (report) std::fprintf(stderr, "boatd: settings file %s: %s\n", path, what);
    return false;
  };
  if (settings.host.empty()) return refuse("no host in [broker]");
  BrokerList list = parse_broker_list(settings.host, settings.port);
  if (list.fault != BrokerListFault::kNone) return refuse(broker_list_fault_text(list.fault));
  settings.brokers = std::move(list.brokers);
  // A publish to a filter would fail, and a subscription to one would take other boats' commands.
  if (settings.topic.find_first_of("+#") != std::string::npos)
    return refuse("topic must be a topic name, not empty and without + or #");
  if (!settings.certfile.empty() && settings.keyfile.empty()) return refuse("certfile without keyfile");
  if (settings.certfile.empty() && !settings.keyfile.empty()) return refuse("keyfile without certfile");
  if (!settings.certfile.empty() && !settings.tls())
    return refuse("certfile and keyfile need cafile or capath, to check the broker");
  // Two pins on one line or channel: one would drive the other's motor.
  const GpioMap& gpio = all.gpio;
  if (gpio.left_pwm.chip == gpio.right_pwm.chip && gpio.left_pwm.channel == gpio.right_pwm.channel)
    return refuse("pin21 and pin2 in [gpio] must not share a PWM channel");
  const GpioLine* lines[] = {&gpio.left1, &gpio.left2, &gpio.right1, &gpio.right2, &gpio.startup};
  for (const GpioLine* a : lines)
    for (const GpioLine* b : lines)
      if (a < b && a->chip == b->chip && a->line == b->line)
        return refuse("two pins in [gpio] must not share a GPIO line");
  if (!readable(path, "cafile", settings.cafile, report) ||
      !readable(path, "capath", settings.capath, report, O_DIRECTORY) ||
      !readable(path, "certfile", settings.certfile, report))
    return false;
  if (!settings.keyfile.empty()) {
    int fd = open_named(path, "keyfile", settings.keyfile, 0, report);
    if (fd < 0) return false;
    if (report && group_or_others_read(fd))
      std::fprintf(stderr,
                   "boatd: warning: key file %s can be read by group or others; it holds the boat's private key\n",
                   settings.keyfile.c_str());
    close(fd);
  }
  return true;
}

// The [pilot] settings against each other, after the parse: what the
// navigation needs of two of them at once. Each check gives the line that
// names both settings when they do not agree, else null; the first that
// fails is the one reported.
using PilotCrossCheck = const char* (*)(const PilotSettings&);
const PilotCrossCheck kPilotCrossChecks[] = {
    // Every level the pilot drives under way, searching its heading or
    // holding lies from the search level up to cruise, and the search level is
    // at least min_level: above cruise the order is gone (min_level 100 with
    // cruise_level 50 drove at 100).
    [](const PilotSettings& p) -> const char* {
      if (p.min_level > p.cruise_level) return "min_level must not be above cruise_level";
      return nullptr;
    },
    // The pilot steers by driving one side above the other, each level from
    // min_level up to the highest: with both at the highest, every level is it.
    [](const PilotSettings& p) -> const char* {
      if (p.min_level >= kMaxPilotLevel && p.cruise_level >= kMaxPilotLevel)
        return "min_level and cruise_level both at 100 leave the pilot no level to steer with";
      return nullptr;
    },
    // A target within the radius is reached where it is taken: with a radius
    // as wide as the farthest target allowed, no run would ever drive.
    [](const PilotSettings& p) -> const char* {
      if (!(p.radius_m < p.max_distance_m)) return "radius_m must be less than max_distance_m";
      return nullptr;
    },
};

bool check_pilot(const char* path, const PilotSettings& pilot, bool report) {
  for (PilotCrossCheck cross_check : kPilotCrossChecks) {
    const char* fault = cross_check(pilot);
    if (fault == nullptr) continue;
    if (report) std::fprintf(stderr, "boatd: settings file %s: %s\n", path, fault);
    return false;
  }
  return true;
}

// The file's whole text, read at once without waiting on it: a FIFO, a
// directory or a device is refused, as is a file larger than the bound. On
// failure prints the line and returns false.
bool read_text(const char* path, std::string* text, bool report) {
  auto refuse = [path, report](const char* what) {
    if (report) std::fprintf(stderr, "boatd: settings file %s: %s\n", path, what);
    return false;
  };
  int file = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (file < 0) {
    if (report) std::fprintf(stderr, "boatd: cannot read settings file %s: %s\n", path, std::strerror(errno));
    return false;
  }
  struct stat info {};
  if (fstat(file, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(file);
    return refuse("not a regular file");
  }
  if (report && group_or_others_read(file)) {
    std::fprintf(stderr,
                 "boatd: warning: settings file %s can be read by group or others; it holds the broker password\n",
                 path);
  }
  text->assign(static_cast<size_t>(kMaxSettingsFileBytes) + 1, '\0');
  size_t got = 0;
  while (got < text->size()) {
    ssize_t n = read(file, text->data() + got, text->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (report) std::fprintf(stderr, "boatd: cannot read settings file %s: %s\n", path, std::strerror(errno));
      close(file);
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(file);
  if (got > static_cast<size_t>(kMaxSettingsFileBytes)) {
    char what[64];
    std::snprintf(what, sizeof what, "larger than %ld bytes", kMaxSettingsFileBytes);
    return refuse(what);
  }
  text->resize(got);
  return true;
}

// Every line fits inih's buffer whole and holds no NUL byte (which would end
// the line for the parser); else one line, nothing of the line in it.
bool check_lines(const char* path, const std::string& text, bool report) {
  int number = 0;
  for (size_t at = 0; at < text.size();) {
    ++number;
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end - at > static_cast<size_t>(kMaxSettingsLineChars)) {
      if (report)
        std::fprintf(stderr, "boatd: settings file %s, line %d is longer than %d characters\n", path, number,
                     kMaxSettingsLineChars);
      return false;
    }
    if (std::memchr(text.data() + at, '\0', end - at) != nullptr) {
      if (report) std::fprintf(stderr, "boatd: settings file %s, line %d: a NUL byte\n", path, number);
      return false;
    }
    at = end + 1;
  }
  return true;
}

}  // namespace

bool read_settings(const char* path, Settings* settings, bool report) {
  std::string text;
  if (!read_text(path, &text, report) || !check_lines(path, text, report)) return false;
  *settings = Settings{};
  settings->gnss.device = BOATD_SERIAL_DEVICE;
  settings->pilot.state_file = BOATD_STATE_FILE;
  ParseState state;
  state.settings = settings;
  TextReader reader{&text, 0, &state};
  int error_line = ini_parse_stream(read_line, &reader, on_setting, &state);
  if (error_line != 0) {
    if (report) report_parse_error(path, error_line, state);
    return false;
  }
  if (!state.has_broker_port && settings->broker.tls()) settings->broker.port = kTlsPort;
  return check(path, *settings, report) && check_pilot(path, settings->pilot, report);
}
