// The deployment settings: the broker's address and credentials, from an INI file.
//
//   [broker]
//   host = 192.168.1.10
//   port = 1883          ; optional
//   username = boat      ; optional, with password
//   password = secret
#include "settings.h"

#include <ini.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kSection = "broker";

struct ParseState {
  BrokerSettings* settings;
  bool bad_port = false;
};

bool parse_port(const char* text, int* port) {
  const char* end = text + std::strlen(text);
  int value = 0;
  auto [stop, error] = std::from_chars(text, end, value);
  if (error != std::errc{} || stop != end || value < 1 || value > 65535) return false;
  *port = value;
  return true;
}

int on_setting(void* user, const char* section, const char* name, const char* value) {
  auto* state = static_cast<ParseState*>(user);
  if (std::strcmp(section, kSection) != 0) return 1;  // other sections are not ours
  BrokerSettings& settings = *state->settings;
  if (std::strcmp(name, "host") == 0) {
    settings.host = value;
  } else if (std::strcmp(name, "port") == 0) {
    if (!parse_port(value, &settings.port)) {
      state->bad_port = true;
      return 0;
    }
  } else if (std::strcmp(name, "username") == 0) {
    settings.username = value;
    settings.has_username = true;
  } else if (std::strcmp(name, "password") == 0) {
    settings.password = value;
    settings.has_password = true;
  }
  return 1;
}

}  // namespace

bool read_broker_settings(const char* path, BrokerSettings* settings) {
  FILE* file = std::fopen(path, "re");
  if (file == nullptr) {
    std::fprintf(stderr, "boatd: cannot read settings file %s: %s\n", path, std::strerror(errno));
    return false;
  }
  struct stat info{};
  if (fstat(fileno(file), &info) == 0 && (info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    std::fprintf(stderr, "boatd: warning: settings file %s can be read by group or others; it holds the broker password\n",
                 path);
  }
  *settings = BrokerSettings{};
  ParseState state{settings};
  int error_line = ini_parse_file(file, on_setting, &state);
  std::fclose(file);
  if (error_line != 0) {
    // Only the line number: the line may hold the password.
    if (state.bad_port)
      std::fprintf(stderr, "boatd: settings file %s, line %d: port must be a number from 1 to 65535\n", path,
                   error_line);
    else
      std::fprintf(stderr, "boatd: settings file %s, line %d: not a setting\n", path, error_line);
    return false;
  }
  if (settings->host.empty()) {
    std::fprintf(stderr, "boatd: settings file %s: no host in [broker]\n", path);
    return false;
  }
  return true;
}
