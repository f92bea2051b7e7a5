// The deployment settings, from an INI file: the broker's address,
// credentials, TLS and the boat's identity on it, where positions come from,
// what the pilot may do, and where the board's pins are.
#pragma once

#include <termios.h>

#include <cstddef>
#include <iterator>
#include <string>
#include <vector>

#include "board.h"
#include "broker_list.h"
#include "gpio_map.h"

constexpr int kPlainPort = 1883;
constexpr int kTlsPort = 8883;
// MQTT keepalive: the broker drops a silent client after 1.5 times it. Below
// 5 s libmosquitto refuses it; 0 (no keepalive) would leave a dead link unseen.
constexpr int kDefaultKeepaliveSeconds = 60;
constexpr int kMinKeepaliveSeconds = 5;
constexpr int kMaxKeepaliveSeconds = 65535;  // a 16-bit field in CONNECT

struct BrokerSettings {
  std::string host;       // the setting's text: one broker or a comma-separated list
  int port = kPlainPort;  // kTlsPort when TLS is on and no port is given
  // host read as a list by read_settings, each broker without a port of its
  // own on port; tried in this order, the next after each failure.
  std::vector<BrokerAddress> brokers;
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
// Seconds between publications of the fixes, each interval's together; 0:
// each as soon as its line is in. The port is read live either way, so the
// pilot has each fix at once.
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
// on_link_loss's words, in LinkLossAction's order.
inline constexpr const char* kLinkLossWords[] = {"stop", "hold", "home"};
enum class MaxTimeAction { kHold, kStop };         // on_max_s = hold | stop
// The highest level the pilot drives a motor at.
constexpr int kMaxPilotLevel = 100;
struct PilotSettings {
  double fix_timeout = 2;       // s; a fix older than this ends the pilot (0.2 to 10)
  double max_s = 600;           // s; longest run home or to a point (1 to 86400)
  double max_distance_m = 2000; // a target farther than this is refused or ends it (1 to 20000)
  double radius_m = 3;          // arrival and hold radius (0.5 to 100)
  double min_speed = 0.3;       // m/s; course over ground is trusted above it (0.05 to 5)
  int min_level = 10;           // lowest level that turns a propeller (0 to 100)
  int cruise_level = 50;        // level under way (1 to 100)
  HomeRoute home_route = HomeRoute::kTrack;
  Arrival arrive = Arrival::kHold;
  LinkLossAction on_link_loss = LinkLossAction::kStop;
  double link_loss_s = 10;      // s without a link before on_link_loss acts (1 to 3600)
  MaxTimeAction on_max_s = MaxTimeAction::kHold;  // what a run home or to a point does at max_s
  double hold_max_s = 86400;    // s; longest hold (60 to 604800)
  // s; hold and home act only on a boat driven (the stick or the pilot) within
  // this before the loss (0 to 86400; 0: only a run of the pilot)
  double under_way_s = 30;
  // A run starts only on fixes the receiver has called good (a satellite fix,
  // at least min_satellites in use, HDOP at most max_hdop) for good_fix_s
  // without a break; a run ends on one that is not.
  int min_satellites = 6;       // 3 to 64
  double max_hdop = 2.5;        // 0.5 to 20
  double good_fix_s = 10;       // s (0 to 600)
  // Home and the track kept across a restart: the build's state file unless
  // the file gives another; empty (never from the file): nothing kept.
  std::string state_file;
};

// The whole file.
struct Settings {
  BrokerSettings broker;
  GnssSettings gnss;
  PilotSettings pilot;
  GpioMap gpio;  // [gpio]: the board's pins for the kernel backend
};

// The file is read whole before it is parsed: at most this many bytes, and
// no line longer than this many characters (its line feed not counted), so
// that inih, whose line buffer is 200 bytes with the line feed and the
// terminator, never cuts one.
constexpr long kMaxSettingsFileBytes = 64 * 1024;
constexpr int kMaxSettingsLineChars = 198;

// Reads the whole file once, [broker], [gnss], [pilot] and [gpio]. Refuses a file
// that is not a regular file, is larger than kMaxSettingsFileBytes, holds a
// NUL byte or a line longer than kMaxSettingsLineChars, a key or section it
// does not know, a bad or an empty value (an empty password excepted). On
// failure prints one line on standard error that names the file and what is
// wrong (report false: nothing), and returns false. Warns when group or
// others can read the file, or the key file it names.
bool read_settings(const char* path, Settings* settings, bool report = true);
