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
//   interval = 3         ; seconds between reads; 0: each line as it arrives
//   host = localhost     ; gpsd's, with source = gpsd
//   port = 2947
#include "settings.h"

#include <fcntl.h>
#include <ini.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

constexpr const char* kBrokerSection = "broker";
constexpr const char* kGnssSection = "gnss";
// A key is named in a refusal only when it is a plain word of at most this
// many characters: anything else may be a value (a password) on a broken line.
constexpr size_t kMaxNamedKeyChars = 32;

// The settings that are whole numbers in a range, by section and name.
struct NumberSetting {
  const char* section;
  const char* name;
  int& (*value)(Settings&);
  int min, max;
};
const NumberSetting kNumberSettings[] = {
    {kBrokerSection, "port", [](Settings& s) -> int& { return s.broker.port; }, 1, 65535},
    {kBrokerSection, "keepalive", [](Settings& s) -> int& { return s.broker.keepalive; }, kMinKeepaliveSeconds,
     kMaxKeepaliveSeconds},
    {kGnssSection, "interval", [](Settings& s) -> int& { return s.gnss.interval; }, 0, kMaxGnssIntervalSeconds},
    {kGnssSection, "port", [](Settings& s) -> int& { return s.gnss.port; }, 1, 65535},
};

// The settings that are plain texts, by section and name.
struct TextSetting {
  const char* section;
  const char* name;
  std::string& (*value)(Settings&);
  bool BrokerSettings::*given;  // or null
};
const TextSetting kTextSettings[] = {
    {kBrokerSection, "host", [](Settings& s) -> std::string& { return s.broker.host; }, nullptr},
    {kBrokerSection, "username", [](Settings& s) -> std::string& { return s.broker.username; },
     &BrokerSettings::has_username},
    {kBrokerSection, "password", [](Settings& s) -> std::string& { return s.broker.password; },
     &BrokerSettings::has_password},
    {kBrokerSection, "cafile", [](Settings& s) -> std::string& { return s.broker.cafile; }, nullptr},
    {kBrokerSection, "capath", [](Settings& s) -> std::string& { return s.broker.capath; }, nullptr},
    {kBrokerSection, "certfile", [](Settings& s) -> std::string& { return s.broker.certfile; }, nullptr},
    {kBrokerSection, "keyfile", [](Settings& s) -> std::string& { return s.broker.keyfile; }, nullptr},
    {kBrokerSection, "client_id", [](Settings& s) -> std::string& { return s.broker.client_id; }, nullptr},
    {kBrokerSection, "topic", [](Settings& s) -> std::string& { return s.broker.topic; }, nullptr},
    {kGnssSection, "device", [](Settings& s) -> std::string& { return s.gnss.device; }, nullptr},
    {kGnssSection, "host", [](Settings& s) -> std::string& { return s.gnss.host; }, nullptr},
};

// Why the parse stopped, for its one line; the first fault counts.
enum class Fault { None, BadNumber, BadBaud, BadSource, UnknownKey, KeyOutsideSections, UnknownSection };

struct ParseState {
  Settings* settings = nullptr;
  int lines_read = 0;  // the line the handler is called for
  int fault_line = 0;
  bool has_broker_port = false;
  Fault fault = Fault::None;
  const NumberSetting* bad_number = nullptr;
  std::string key;      // the unknown key, when it is safe to name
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

// inih's reader, counting lines, so a fault of the handler knows its line.
struct LineReader {
  FILE* file;
  ParseState* state;
};
char* read_line(char* text, int size, void* stream) {
  auto* reader = static_cast<LineReader*>(stream);
  char* got = std::fgets(text, size, reader->file);
  if (got != nullptr) ++reader->state->lines_read;
  return got;
}

// The keys of [gnss] that are one of a few words or numbers.
bool gnss_choice(ParseState& state, const char* name, const char* value, int* result) {
  GnssSettings& gnss = state.settings->gnss;
  if (std::strcmp(name, "source") == 0) {
    if (std::strcmp(value, "serial") == 0)
      gnss.source = GnssSource::Serial;
    else if (std::strcmp(value, "gpsd") == 0)
      gnss.source = GnssSource::Gpsd;
    else
      *result = stop(state, Fault::BadSource);
    return true;
  }
  if (std::strcmp(name, "baud") == 0) {
    int baud = 0;
    bool known = parse_number(value, 0, kGnssBauds[std::size(kGnssBauds) - 1].baud, &baud) &&
                 std::any_of(std::begin(kGnssBauds), std::end(kGnssBauds),
                             [baud](const GnssBaud& entry) { return entry.baud == baud; });
    if (known)
      gnss.baud = baud;
    else
      *result = stop(state, Fault::BadBaud);
    return true;
  }
  return false;
}

int on_setting(void* user, const char* section, const char* name, const char* value) {
  auto* state = static_cast<ParseState*>(user);
  if (state->fault != Fault::None) return 1;  // the first fault is the one reported
  Settings& settings = *state->settings;
  bool broker = std::strcmp(section, kBrokerSection) == 0;
  bool gnss = std::strcmp(section, kGnssSection) == 0;
  if (section[0] == '\0') {
    state->key = plain_word(name) ? name : "";
    return stop(*state, Fault::KeyOutsideSections);
  }
  if (!broker && !gnss) {
    state->section = plain_word(section) ? section : "";
    return stop(*state, Fault::UnknownSection);
  }
  if (broker && std::strcmp(name, "port") == 0) state->has_broker_port = true;
  for (const NumberSetting& number : kNumberSettings) {
    if (std::strcmp(section, number.section) != 0 || std::strcmp(name, number.name) != 0) continue;
    if (!parse_number(value, number.min, number.max, &number.value(settings))) {
      state->bad_number = &number;
      return stop(*state, Fault::BadNumber);
    }
    return 1;
  }
  for (const TextSetting& text : kTextSettings) {
    if (std::strcmp(section, text.section) != 0 || std::strcmp(name, text.name) != 0) continue;
    text.value(settings) = value;
    if (text.given != nullptr) settings.broker.*text.given = true;
    return 1;
  }
  int result = 1;
  if (gnss && gnss_choice(*state, name, value, &result)) return result;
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
    case Fault::BadBaud:
      line(std::string("baud must be ") + kGnssBaudList);
      break;
    case Fault::BadSource:
      line("source must be serial or gpsd");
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
bool check(const char* path, const Settings& all, bool report) {
  const BrokerSettings& settings = all.broker;
  auto refuse = [path, report](const char* what) {
    if (report) std::fprintf(stderr, "boatd: settings file %s: %s\n", path, what);
    return false;
  };
  if (settings.host.empty()) return refuse("no host in [broker]");
  if (settings.client_id.empty()) return refuse("client_id must not be empty");
  // A publish to a filter would fail, and a subscription to one would take other boats' commands.
  if (settings.topic.empty() || settings.topic.find_first_of("+#") != std::string::npos)
    return refuse("topic must be a topic name, not empty and without + or #");
  if (!settings.certfile.empty() && settings.keyfile.empty()) return refuse("certfile without keyfile");
  if (settings.certfile.empty() && !settings.keyfile.empty()) return refuse("keyfile without certfile");
  if (!settings.certfile.empty() && !settings.tls())
    return refuse("certfile and keyfile need cafile or capath, to check the broker");
  if (all.gnss.device.empty()) return refuse("device in [gnss] must not be empty");
  if (all.gnss.host.empty()) return refuse("host in [gnss] must not be empty");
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

}  // namespace

bool read_settings(const char* path, Settings* settings, bool report) {
  FILE* file = std::fopen(path, "re");
  if (file == nullptr) {
    if (report) std::fprintf(stderr, "boatd: cannot read settings file %s: %s\n", path, std::strerror(errno));
    return false;
  }
  if (report && group_or_others_read(fileno(file))) {
    std::fprintf(stderr,
                 "boatd: warning: settings file %s can be read by group or others; it holds the broker password\n",
                 path);
  }
  *settings = Settings{};
  settings->gnss.device = BOATD_SERIAL_DEVICE;
  ParseState state;
  state.settings = settings;
  LineReader reader{file, &state};
  int error_line = ini_parse_stream(read_line, &reader, on_setting, &state);
  std::fclose(file);
  if (error_line != 0) {
    if (report) report_parse_error(path, error_line, state);
    return false;
  }
  if (!state.has_broker_port && settings->broker.tls()) settings->broker.port = kTlsPort;
  return check(path, *settings, report);
}

bool read_broker_settings(const char* path, BrokerSettings* settings) {
  Settings all;
  if (!read_settings(path, &all)) return false;
  *settings = all.broker;
  return true;
}
