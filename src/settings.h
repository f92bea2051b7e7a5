// The deployment settings, from an INI file: the broker's address,
// credentials, TLS and the boat's identity on it, and where positions come from.
#pragma once

#include <termios.h>

#include <cstddef>
#include <iterator>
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

// Where positions come from: a serial receiver, or a running gpsd.
enum class GnssSource { Serial, Gpsd };
// The receiver speeds a serial port can be set to, in baud, with their
// terminal speed codes; kGnssBaudList names them for the settings' refusal.
struct GnssBaud {
  int baud;
  speed_t code;
};
constexpr GnssBaud kGnssBauds[] = {{4800, B4800},   {9600, B9600},   {19200, B19200},
                                   {38400, B38400}, {57600, B57600}, {115200, B115200}};
constexpr const char* kGnssBaudList = "4800, 9600, 19200, 38400, 57600 or 115200";
// kGnssBaudList names exactly the table's rates, in its order.
constexpr bool gnss_baud_list_matches() {
  const char* p = kGnssBaudList;
  for (size_t i = 0; i < std::size(kGnssBauds); ++i) {
    if (i > 0)
      for (const char* gap = i + 1 == std::size(kGnssBauds) ? " or " : ", "; *gap != '\0'; ++gap)
        if (*p++ != *gap) return false;
    int baud = 0;
    if (*p < '0' || *p > '9') return false;
    while (*p >= '0' && *p <= '9') baud = baud * 10 + (*p++ - '0');
    if (baud != kGnssBauds[i].baud) return false;
  }
  return *p == '\0';
}
static_assert(gnss_baud_list_matches(), "kGnssBaudList and kGnssBauds differ");
constexpr int kDefaultGnssBaud = 9600;
// Seconds between reads of the port; 0: each line as soon as it is in.
constexpr int kDefaultGnssIntervalSeconds = 3;
constexpr int kMaxGnssIntervalSeconds = 3600;
constexpr int kDefaultGpsdPort = 2947;  // gpsd's registered port
constexpr const char* kDefaultGpsdHost = "localhost";

struct GnssSettings {
  GnssSource source = GnssSource::Serial;
  std::string device;  // the build's GNSS device unless the file gives another
  int baud = kDefaultGnssBaud;
  int interval = kDefaultGnssIntervalSeconds;
  std::string host = kDefaultGpsdHost;  // gpsd's, with source = gpsd
  int port = kDefaultGpsdPort;
};

// The whole file.
struct Settings {
  BrokerSettings broker;
  GnssSettings gnss;
};

// Reads the whole file, [broker] and [gnss]; a key or section it does not
// know refuses it. On failure prints one line on standard error that names the
// file and what is wrong (report false: nothing), and returns false. Warns
// when group or others can read the file, or the key file it names.
bool read_settings(const char* path, Settings* settings, bool report = true);
// Reads the file as read_settings does and keeps [broker]. On failure prints one line on standard error that
// names the file and what is wrong, and returns false. Warns when group or
// others can read the file, or the key file it names.
bool read_broker_settings(const char* path, BrokerSettings* settings);
