// The deployment settings, from an INI file: the broker's address,
// credentials, TLS and the boat's identity on it, and where positions come from.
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

// Where positions come from: a serial receiver, or a running gpsd.
enum class GnssSource { Serial, Gpsd };
// The receiver speeds a serial port can be set to, in baud.
constexpr int kGnssBauds[] = {4800, 9600, 19200, 38400, 57600, 115200};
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

// The pilot: what it may do on its own, and when it ends.
enum class HomeRoute { kTrack, kDirect };          // home_route = track | direct
enum class Arrival { kHold, kStop };               // arrive = hold | stop
enum class LinkLossAction { kStop, kHold, kHome }; // on_link_loss = stop | hold | home
struct PilotSettings {
  double fix_timeout = 2;       // s; a fix older than this ends the pilot (0.2 to 10)
  double max_s = 600;           // s; longest run of one pilot mode (1 to 86400)
  double max_distance_m = 2000; // a target farther than this is refused or ends it (1 to 20000)
  double radius_m = 3;          // arrival and hold radius (0.5 to 100)
  double min_speed = 0.3;       // m/s; course over ground is trusted above it (0.05 to 5)
  int min_level = 10;           // lowest level that turns a propeller (0 to 100)
  int cruise_level = 50;        // level under way (1 to 100)
  HomeRoute home_route = HomeRoute::kTrack;
  Arrival arrive = Arrival::kHold;
  LinkLossAction on_link_loss = LinkLossAction::kStop;
  double link_loss_s = 10;      // s without a link before on_link_loss acts (1 to 3600)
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
