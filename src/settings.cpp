// The deployment settings: the broker's address, credentials, TLS and the
// boat's identity on it, from an INI file.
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
#include "settings.h"

#include <fcntl.h>
#include <ini.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kSection = "broker";

// The settings that are whole numbers in a range, by name.
struct NumberSetting {
  const char* name;
  int BrokerSettings::*value;
  int min, max;
};
const NumberSetting kNumberSettings[] = {
    {"port", &BrokerSettings::port, 1, 65535},
    {"keepalive", &BrokerSettings::keepalive, kMinKeepaliveSeconds, kMaxKeepaliveSeconds},
};

struct ParseState {
  BrokerSettings* settings;
  bool has_port = false;
  const NumberSetting* bad_number = nullptr;  // the one that stopped the parse
};

// The settings that are plain texts, by name.
struct TextSetting {
  const char* name;
  std::string BrokerSettings::*value;
  bool BrokerSettings::*given;  // or null
};
const TextSetting kTextSettings[] = {
    {"host", &BrokerSettings::host, nullptr},
    {"username", &BrokerSettings::username, &BrokerSettings::has_username},
    {"password", &BrokerSettings::password, &BrokerSettings::has_password},
    {"cafile", &BrokerSettings::cafile, nullptr},
    {"capath", &BrokerSettings::capath, nullptr},
    {"certfile", &BrokerSettings::certfile, nullptr},
    {"keyfile", &BrokerSettings::keyfile, nullptr},
    {"client_id", &BrokerSettings::client_id, nullptr},
    {"topic", &BrokerSettings::topic, nullptr},
};

bool parse_number(const char* text, const NumberSetting& setting, int* number) {
  const char* end = text + std::strlen(text);
  int value = 0;
  auto [stop, error] = std::from_chars(text, end, value);
  if (error != std::errc{} || stop != end || value < setting.min || value > setting.max) return false;
  *number = value;
  return true;
}

int on_setting(void* user, const char* section, const char* name, const char* value) {
  auto* state = static_cast<ParseState*>(user);
  if (std::strcmp(section, kSection) != 0) return 1;  // other sections are not ours
  BrokerSettings& settings = *state->settings;
  if (std::strcmp(name, "port") == 0) state->has_port = true;
  for (const NumberSetting& number : kNumberSettings) {
    if (std::strcmp(name, number.name) != 0) continue;
    if (!parse_number(value, number, &(settings.*number.value))) {
      state->bad_number = &number;
      return 0;
    }
    return 1;
  }
  for (const TextSetting& text : kTextSettings) {
    if (std::strcmp(name, text.name) != 0) continue;
    settings.*text.value = value;
    if (text.given != nullptr) settings.*text.given = true;
  }
  return 1;
}

bool group_or_others_read(int fd) {
  struct stat info {};
  return fstat(fd, &info) == 0 && (info.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

// Opens the named file (or directory) for reading, as the TLS library will.
// On failure prints the settings file's line and returns -1.
int open_named(const char* path, const char* name, const std::string& file, int flags) {
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0)
    std::fprintf(stderr, "boatd: settings file %s: %s %s: %s\n", path, name, file.c_str(), std::strerror(errno));
  return fd;
}

bool readable(const char* path, const char* name, const std::string& file, int flags = 0) {
  if (file.empty()) return true;
  int fd = open_named(path, name, file, flags);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// The checks of the settings as a whole; one line for the first that fails.
bool check(const char* path, const BrokerSettings& settings) {
  auto refuse = [path](const char* what) {
    std::fprintf(stderr, "boatd: settings file %s: %s\n", path, what);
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
  if (!readable(path, "cafile", settings.cafile) || !readable(path, "capath", settings.capath, O_DIRECTORY) ||
      !readable(path, "certfile", settings.certfile))
    return false;
  if (!settings.keyfile.empty()) {
    int fd = open_named(path, "keyfile", settings.keyfile, 0);
    if (fd < 0) return false;
    if (group_or_others_read(fd))
      std::fprintf(stderr,
                   "boatd: warning: key file %s can be read by group or others; it holds the boat's private key\n",
                   settings.keyfile.c_str());
    close(fd);
  }
  return true;
}

}  // namespace

bool read_broker_settings(const char* path, BrokerSettings* settings) {
  FILE* file = std::fopen(path, "re");
  if (file == nullptr) {
    std::fprintf(stderr, "boatd: cannot read settings file %s: %s\n", path, std::strerror(errno));
    return false;
  }
  if (group_or_others_read(fileno(file))) {
    std::fprintf(stderr,
                 "boatd: warning: settings file %s can be read by group or others; it holds the broker password\n",
                 path);
  }
  *settings = BrokerSettings{};
  ParseState state{settings};
  int error_line = ini_parse_file(file, on_setting, &state);
  std::fclose(file);
  if (error_line != 0) {
    // Only the line number: the line may hold the password.
    if (state.bad_number != nullptr)
      std::fprintf(stderr, "boatd: settings file %s, line %d: %s must be a number from %d to %d\n", path, error_line,
                   state.bad_number->name, state.bad_number->min, state.bad_number->max);
    else
      std::fprintf(stderr, "boatd: settings file %s, line %d: not a setting\n", path, error_line);
    return false;
  }
  if (!state.has_port && settings->tls()) settings->port = kTlsPort;
  return check(path, *settings);
}
