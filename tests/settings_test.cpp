// The settings file: what is read, what is refused (an unknown key or
// section among it), and that the password never shows in a message.
#include "settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "harness.h"

namespace {

struct Read {
  bool ok;
  BrokerSettings settings;
  std::string err;
};

Read read_text(const std::string& text, mode_t mode = 0600) {
  std::string path = harness::scratch_dir("settings") + "/boatd.conf";
  harness::write_file(path, text, mode);
  Read result;
  testing::internal::CaptureStderr();
  result.ok = read_broker_settings(path.c_str(), &result.settings);
  result.err = testing::internal::GetCapturedStderr();
  return result;
}

int lines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

// A refused settings file: one line that names the file and what is wrong,
// and never the password.
void expect_refused(const std::string& text, const std::string& what) {
  Read read = read_text(text);
  EXPECT_FALSE(read.ok) << text;
  EXPECT_EQ(lines(read.err), 1) << read.err;
  EXPECT_NE(read.err.find("boatd.conf"), std::string::npos) << read.err;
  EXPECT_NE(read.err.find(what), std::string::npos) << read.err;
  EXPECT_EQ(read.err.find("hunter2"), std::string::npos) << read.err;
}

}  // namespace

TEST(ReadBrokerSettings, ReadsTheBrokerSection) {
  Read read = read_text(
      "; boat 2\n[broker]\nhost = 192.168.4.1\nport = 8883\n"
      "username = boat\npassword = pa;ss word\nkeepalive = 15\n");
  ASSERT_TRUE(read.ok) << read.err;
  EXPECT_EQ(read.settings.host, "192.168.4.1");
  EXPECT_EQ(read.settings.port, 8883);
  EXPECT_EQ(read.settings.keepalive, 15);
  EXPECT_EQ(read.settings.username, "boat");
  EXPECT_TRUE(read.settings.has_password);
  EXPECT_EQ(read.err, "");
}

TEST(ReadBrokerSettings, AnonymousBrokerOnTheDefaultPort) {
  Read read = read_text("[broker]\nhost = 10.0.0.2\n");
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.settings.port, 1883);
  EXPECT_EQ(read.settings.keepalive, 60);
  EXPECT_FALSE(read.settings.has_username);
  EXPECT_FALSE(read.settings.has_password);
  EXPECT_FALSE(read.settings.tls());
  EXPECT_EQ(read.settings.client_id, "device/dovraship2");
  EXPECT_EQ(read.settings.topic, "controlship/02");
}

TEST(ReadBrokerSettings, IdentityOfTheBoat) {
  Read read = read_text("[broker]\nhost = h\nclient_id = boat/7\ntopic = fleet/7/control\n");
  ASSERT_TRUE(read.ok) << read.err;
  EXPECT_EQ(read.settings.client_id, "boat/7");
  EXPECT_EQ(read.settings.topic, "fleet/7/control");
}

// TLS files made in a scratch directory: what exists and its mode is all the reader looks at.
struct TlsFiles {
  std::string dir = harness::scratch_dir("tlsfiles");
  std::string ca = dir + "/ca.crt", cert = dir + "/boat.crt", key = dir + "/boat.key";
  TlsFiles() {
    harness::write_file(ca, "ca", 0644);
    harness::write_file(cert, "cert", 0644);
    harness::write_file(key, "key", 0600);
  }
};

TEST(ReadBrokerSettings, TlsTurnedOnByCafileOrCapathWithPort8883) {
  TlsFiles files;
  Read read = read_text("[broker]\nhost = h\ncafile = " + files.ca + "\ncertfile = " + files.cert +
                        "\nkeyfile = " + files.key + "\n");
  ASSERT_TRUE(read.ok) << read.err;
  EXPECT_TRUE(read.settings.tls());
  EXPECT_EQ(read.settings.port, 8883);
  EXPECT_EQ(read.settings.certfile, files.cert);
  EXPECT_EQ(read.err, "");

  read = read_text("[broker]\nhost = h\ncapath = " + files.dir + "\nport = 1883\n");
  ASSERT_TRUE(read.ok) << read.err;
  EXPECT_TRUE(read.settings.tls());
  EXPECT_EQ(read.settings.port, 1883);  // a port given stands
}

TEST(ReadBrokerSettings, ContradictionsAndUnreadableTlsFilesAreOneLine) {
  TlsFiles files;
  std::string host = "[broker]\nhost = h\npassword = hunter2\n";
  struct Case {
    std::string text;
    std::string what;
  };
  for (const Case& c : std::vector<Case>{
           {host + "cafile = " + files.ca + "\ncertfile = " + files.cert + "\n", "certfile without keyfile"},
           {host + "cafile = " + files.ca + "\nkeyfile = " + files.key + "\n", "keyfile without certfile"},
           {host + "certfile = " + files.cert + "\nkeyfile = " + files.key + "\n", "need cafile or capath"},
           {host + "cafile = " + files.dir + "/missing.crt\n", "cafile " + files.dir + "/missing.crt: No such file"},
           {host + "capath = " + files.ca + "\n", "capath " + files.ca + ": Not a directory"},
           {host + "cafile = " + files.ca + "\ncertfile = " + files.dir + "/gone\nkeyfile = " + files.key + "\n",
            "certfile " + files.dir + "/gone"},
           {host + "cafile = " + files.ca + "\ncertfile = " + files.cert + "\nkeyfile = " + files.dir + "/gone\n",
            "keyfile " + files.dir + "/gone"},
           {host + "client_id =\n", "client_id"},
           {host + "topic =\n", "topic"},
           {host + "topic = controlship/+\n", "topic"},
           {host + "topic = controlship/#\n", "topic"},
       }) {
    expect_refused(c.text, c.what);
  }
}

TEST(ReadBrokerSettings, WarnsWhenGroupOrOthersCanReadTheKeyFile) {
  TlsFiles files;
  std::string text =
      "[broker]\nhost = h\ncafile = " + files.ca + "\ncertfile = " + files.cert + "\nkeyfile = " + files.key + "\n";
  for (mode_t mode : {0640, 0604}) {
    chmod(files.key.c_str(), mode);
    Read read = read_text(text);
    EXPECT_TRUE(read.ok);
    EXPECT_EQ(read.err, "boatd: warning: key file " + files.key +
                            " can be read by group or others; it holds the boat's private key\n");
  }
}

TEST(ReadBrokerSettings, RefusedFilesGiveOneLineNamingTheFile) {
  struct Case {
    const char* text;
    const char* what;
  };
  for (Case c : {Case{"[broker]\nport = 1883\n", "no host"},
                 {"[broker]\nhost = h\nport = 0\n", "port"},
                 {"[broker]\nhost = h\nport = 18x3\n", "port"},
                 {"[broker]\nhost = h\nport = 65536\n", "port"},
                 // 0 would turn the keepalive off; libmosquitto refuses 1 to 4.
                 {"[broker]\nhost = h\nkeepalive = 0\n", "keepalive must be a number from 5 to 65535"},
                 {"[broker]\nhost = h\nkeepalive = 4\n", "keepalive"},
                 {"[broker]\nhost = h\nkeepalive = 65536\n", "keepalive"},
                 {"[broker]\nhost = h\nkeepalive = 30s\n", "keepalive"},
                 {"[broker]\nhost = h\nnot a line with password hunter2\n", "line 3"},
                 {"", "no host"}}) {
    expect_refused(c.text, c.what);
  }
}

Read read_all(const std::string& text, Settings* all) {
  std::string path = harness::scratch_dir("settings") + "/boatd.conf";
  harness::write_file(path, text);
  Read result;
  testing::internal::CaptureStderr();
  result.ok = read_settings(path.c_str(), all);
  result.err = testing::internal::GetCapturedStderr();
  return result;
}

TEST(ReadSettings, TheGnssSection) {
  Settings all;
  Read read = read_all("[broker]\nhost = h\n", &all);
  ASSERT_TRUE(read.ok) << read.err;
  EXPECT_EQ(all.gnss.source, GnssSource::Serial);
  EXPECT_EQ(all.gnss.device, "gnss");  // the build's device (the tests' build: "gnss")
  EXPECT_EQ(all.gnss.baud, 9600);
  EXPECT_EQ(all.gnss.interval, 3);
  EXPECT_EQ(all.gnss.host, "localhost");
  EXPECT_EQ(all.gnss.port, 2947);

  read = read_all("[gnss]\ndevice = /dev/ttyUSB0\nbaud = 115200\ninterval = 0\n[broker]\nhost = h\nport = 1884\n", &all);
  ASSERT_TRUE(read.ok) << read.err;
  EXPECT_EQ(all.gnss.device, "/dev/ttyUSB0");
  EXPECT_EQ(all.gnss.baud, 115200);
  EXPECT_EQ(all.gnss.interval, 0);
  EXPECT_EQ(all.broker.port, 1884);  // each section's port its own
  EXPECT_EQ(all.gnss.port, 2947);

  read = read_all("[broker]\nhost = h\n[gnss]\nsource = gpsd\nhost = 192.168.4.2\nport = 12947\n", &all);
  ASSERT_TRUE(read.ok) << read.err;
  EXPECT_EQ(all.gnss.source, GnssSource::Gpsd);
  EXPECT_EQ(all.gnss.host, "192.168.4.2");
  EXPECT_EQ(all.gnss.port, 12947);
  EXPECT_EQ(all.broker.host, "h");
}

TEST(ReadSettings, UnknownKeysAndSectionsAreRefusedNamingTheLine) {
  struct Case {
    const char* text;
    const char* line;  // what the one line says
  } cases[] = {
      // One letter missing: TLS meant, a clear-text login if it were skipped.
      {"[broker]\nhost = h\nusername = boat\npassword = hunter2\ncafle = /etc/ssl/certs/ca-certificates.crt\n",
       "line 5: unknown key cafle in [broker]"},
      {"[broker]\nhost = h\nHost = h2\n", "line 3: unknown key Host in [broker]"},  // keys are exact
      {"[broker]\nhost = h\n[gnss]\nbaudrate = 38400\n", "line 4: unknown key baudrate in [gnss]"},
      {"[broker]\nhost = h\n[gnss]\nkeepalive = 60\n", "line 4: unknown key keepalive in [gnss]"},
      {"[broker]\nhost = h\ninterval = 0\n", "line 3: unknown key interval in [broker]"},
      {"host = h\n[broker]\nhost = h\n", "line 1: key host before any section"},
      {"[broker]\nhost = h\n[gps]\ndevice = /dev/ttyUSB0\n", "line 4: unknown section [gps]"},
      {"[Broker]\nhost = h\n", "line 2: unknown section [Broker]"},
      {"[broker]\nhost = h\n[gnss]\nbaud = 9601\n", "line 4: baud must be 4800, 9600, 19200, 38400, 57600 or 115200"},
      {"[broker]\nhost = h\n[gnss]\nbaud = 9600 \t; fast\nsource = serial\nsource = nmea\n",
       "line 6: source must be serial or gpsd"},
      {"[broker]\nhost = h\n[gnss]\ninterval = -1\n", "line 4: interval must be a number from 0 to 3600"},
      {"[broker]\nhost = h\n[gnss]\nport = 0\n", "line 4: port must be a number from 1 to 65535"},
      {"[broker]\nhost = h\n[gnss]\ndevice =\n", "device in [gnss] must not be empty"},
      {"[broker]\nhost = h\n[gnss]\nhost =\n", "host in [gnss] must not be empty"},
      // The first fault is the one named, also when a line inih cannot read comes first.
      {"[broker]\nhost = h\nnot a line\ncafle = x\n", "line 3: not a setting"},
      {"[broker]\nhost = h\ncafle = x\nnot a line\n", "line 3: unknown key cafle in [broker]"},
      // A "key" that may be a value is not repeated.
      {"[broker]\nhost = h\nhunter2 hunter2 = x\n", "line 3: not a setting"},
  };
  for (const Case& c : cases) expect_refused(c.text, c.line);
}

TEST(ReadSettings, TheExampleFileAndFilesAcceptedBeforeStillAre) {
  for (const std::string& text : {
           harness::read_file(BOATD_EXAMPLE_SETTINGS),
           std::string("; comment\n# another\n\n[broker]\nhost = 10.0.0.2 ; inline comment\nport=1883\n"),
           std::string("[broker]\nhost = h\nusername = boat\npassword = pa=ss;word\nclient_id = boat/7\n"),
       }) {
    Read read = read_text(text);
    EXPECT_TRUE(read.ok) << text << read.err;
    EXPECT_EQ(read.err, "");
  }
}

TEST(ReadBrokerSettings, MissingFile) {
  BrokerSettings settings;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(read_broker_settings("/nonexistent/boatd.conf", &settings));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "boatd: cannot read settings file /nonexistent/boatd.conf: No such file or directory\n");
}

TEST(ReadBrokerSettings, WarnsWhenGroupOrOthersCanReadIt) {
  for (mode_t mode : {0640, 0604}) {
    Read read = read_text("[broker]\nhost = h\npassword = hunter2\n", mode);
    EXPECT_TRUE(read.ok);
    EXPECT_EQ(lines(read.err), 1) << read.err;
    EXPECT_NE(read.err.find("warning"), std::string::npos) << read.err;
    EXPECT_EQ(read.err.find("hunter2"), std::string::npos);
  }
  EXPECT_EQ(read_text("[broker]\nhost = h\n", 0600).err, "");
}
