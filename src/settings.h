// The deployment settings: the broker's address, credentials, TLS and the
// boat's identity on it, from an INI file.
#pragma once

#include <string>

#include "board.h"

constexpr int kPlainPort = 1883;
constexpr int kTlsPort = 8883;
// MQTT keepalive: the broker drops a silent client after 1.5 times it. Below
// 5 s libmosquitto refuses it; 0 (no keepalive) would leave a dead link unseen.
constexpr int kDefaultKeepaliveSeconds = 60;
constexpr int kMinKeepaliveSeconds = 5;
constexpr int kMaxKeepaliveSeconds = 65535;  // a 16-bit field in CONNECT

struct BrokerSettings {
  std::string host;
  int port = kPlainPort;  // kTlsPort when TLS is on and no port is given
  int keepalive = kDefaultKeepaliveSeconds;
  std::string username;  // empty: anonymous
  std::string password;  // never printed
  bool has_username = false;
  bool has_password = false;
  // TLS, in mosquitto_pub's terms: a cafile or capath turns it on.
  std::string cafile;
  std::string capath;
  std::string certfile;  // client certificate: with keyfile, or neither
  std::string keyfile;
  // Two boats on one broker must differ in both.
  std::string client_id = kDefaultClientId;
  std::string topic = kDefaultTopic;

  bool tls() const { return !cafile.empty() || !capath.empty(); }
};

// Reads [broker] from path. On failure prints one line on standard error that
// names the file and what is wrong, and returns false. Warns when group or
// others can read the file, or the key file it names.
bool read_broker_settings(const char* path, BrokerSettings* settings);
