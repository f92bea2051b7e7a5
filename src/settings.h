// The deployment settings: the broker's address and credentials, from an INI file.
#pragma once

#include <string>

struct BrokerSettings {
  std::string host;
  int port = 1883;
  std::string username;  // empty: anonymous
  std::string password;  // never printed
  bool has_username = false;
  bool has_password = false;
};

// Reads [broker] from path. On failure prints one line on standard error that
// names the file and what is wrong, and returns false. Warns when group or
// others can read the file.
bool read_broker_settings(const char* path, BrokerSettings* settings);
