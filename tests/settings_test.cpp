// The settings file: what is read, what is refused (an unknown key or
// section among it, a line too long, a NUL byte, an empty value, a file that
// is not a regular one), and that the password never shows in a message.
#include "settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

// What one call of read_settings gave: its result, the settings it filled in and everything it
// wrote to stderr. settings is a copy of the broker part, for shorter checks.
struct Read {
  bool ok;
  Settings all;
  BrokerSettings settings;  // all.broker
  std::string err;
};

// Stderr is captured around the call alone. The settings are copied whatever the result was, so a
// test looks at ok before it trusts them.
Read read_path(const std::string& path) {
  Read result;
  testing::internal::CaptureStderr();
  result.ok = read_settings(path.c_str(), &result.all);
  result.err = testing::internal::GetCapturedStderr();
  result.settings = result.all.broker;
  return result;
}

// The file is always called boatd.conf, the name expect_refused looks for in messages. Mode 0600
// keeps the warning about readable files out of tests that are not about it.
Read read_text(const std::string& text, mode_t mode = 0600) {
  std::string path = kit::scratch_dir("settings") + "/boatd.conf";
  kit::write_file(path, text, mode);
  return read_path(path);
}

// Counts line feeds, so a message without one at its end counts as no line and fails a check for
// 1.
int lines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

// A refused settings file: one line that names the file and what is wrong,
// and never the password.
void expect_refused(const std::string& text, const std::string& what) {
  // Checks with EXPECT only, so the remaining rows of a table still run after a failure. The
  // search for the password says something only for texts that contain hunter2, which is why many
  // rows carry it.
  Read read = read_text(text);
  EXPECT_FALSE(read.ok) << text;
  EXPECT_EQ(lines(read.err), 1) << read.err;
  EXPECT_NE(read.err.find("boatd.conf"), std::string::npos) << read.err;
  EXPECT_NE(read.err.find(what), std::string::npos) << read.err;
  EXPECT_EQ(read.err.find("hunter2"), std::string::npos) << read.err;
}

}  // namespace

// Port and keepalive differ from their defaults of 1883 and 60, so a key that was read but not
// stored would show.
TEST(ReadSettings, ReadsTheBrokerSection) {
  Read read = read_text(
      "; boat 2\n[broker]\nhost = 192.168.4.1\nport = 8883\n"
      "username = boat\npassword = pa;ss word\nkeepalive = 15\n");
  ASSERT_TRUE(read.ok) << read.err;
  EXPECT_EQ(read.settings.host, "192.168.4.1");
  EXPECT_EQ(read.settings.port, 8883);
  EXPECT_EQ(read.settings.keepalive, 15);
  EXPECT_EQ(read.settings.username, "boat");
  EXPECT_TRUE(read.settings.has_password);
  // A good file with mode 0600 is read without a word.
  EXPECT_EQ(read.err, "");
}

TEST(ReadSettings, AnonymousBrokerOnTheDefaultPort) {
  Read read = read_text("[broker]\nhost = 10.0.0.2\n");
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.settings.port, 1883);
  EXPECT_EQ(read.settings.keepalive, 60);
  // The flags tell a login that was not given from one that is empty; an empty password is
  // allowed, as a later test shows.
  EXPECT_FALSE(read.settings.has_username);
  EXPECT_FALSE(read.settings.has_password);
  EXPECT_FALSE(read.settings.tls());
  EXPECT_EQ(read.settings.client_id, "device/dovraship2");
  EXPECT_EQ(read.settings.topic, "controlship/02");
}

TEST(ReadSettings, IdentityOfTheBoat) {
  Read read = read_text("[broker]\nhost = h\nclient_id = boat/7\ntopic = fleet/7/control\n");
  ASSERT_TRUE(read.ok) << read.err;
  EXPECT_EQ(read.settings.client_id, "boat/7");
  EXPECT_EQ(read.settings.topic, "fleet/7/control");
}

// TLS files made in a scratch directory: what exists and its mode is all the reader looks at.
struct TlsFiles {
  // Declared before the paths because they are built from it, and members are initialised in the
  // order of their declaration.
  std::string dir = kit::scratch_dir("tlsfiles");
  std::string ca = dir + "/ca.crt", cert = dir + "/boat.crt", key = dir + "/boat.key";
  TlsFiles() {
    kit::write_file(ca, "ca", 0644);
    kit::write_file(cert, "cert", 0644);
    // The key is closed to group and others, so tests that expect no output do not get the key
    // file's warning.
    kit::write_file(key, "key", 0600);
  }
};

TEST(ReadSettings, TlsTurnedOnByCafileOrCapathWithPort8883) {
  TlsFiles files;
  // No port is given here. The cafile alone turns TLS on and moves the default port from 1883 to
  // 8883.
  Read read = read_text("[broker]\nhost = h\ncafile = " + files.ca + "\ncertfile = " + files.cert +
                        "\nkeyfile = " + files.key + "\n");
  ASSERT_TRUE(read.ok) << read.err;
  EXPECT_TRUE(read.settings.tls());
  EXPECT_EQ(read.settings.port, 8883);
  EXPECT_EQ(read.settings.certfile, files.cert);
  EXPECT_EQ(read.err, "");

  // capath takes a directory, here the one that holds the test's files.
  read = read_text("[broker]\nhost = h\ncapath = " + files.dir + "\nport = 1883\n");
  ASSERT_TRUE(read.ok) << read.err;
  EXPECT_TRUE(read.settings.tls());
  EXPECT_EQ(read.settings.port, 1883);  // a port given stands
}

// A certificate and its key only work as a pair, and they need a cafile or capath beside them.
// Files that cannot be opened are reported with their key, their path and the system's reason. A
// topic with + or # is a filter for subscribing, and MQTT does not allow publishing to one.
TEST(ReadSettings, ContradictionsAndUnreadableTlsFilesAreOneLine) {
  TlsFiles files;
  // The start of each row. It carries the password, so each refusal is also checked for not
  // showing it.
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

TEST(ReadSettings, WarnsWhenGroupOrOthersCanReadTheKeyFile) {
  TlsFiles files;
  std::string text =
      "[broker]\nhost = h\ncafile = " + files.ca + "\ncertfile = " + files.cert + "\nkeyfile = " + files.key + "\n";
  // One mode lets only the group read and the other only everyone else, so each permission bit is
  // tested by itself.
  for (mode_t mode : {0640, 0604}) {
    chmod(files.key.c_str(), mode);
    Read read = read_text(text);
    // A readable key is worth a warning but does not stop the boat from starting.
    EXPECT_TRUE(read.ok);
    // The whole output is compared, so the settings file itself, written with mode 0600, must not
    // add a warning of its own.
    EXPECT_EQ(read.err, "boatd: warning: key file " + files.key +
                            " can be read by group or others; it holds the boat's private key\n");
  }
}

// The numbers sit just outside their ranges: 0 and 65536 for a port of 1 to 65535, 4 and 65536 for
// a keepalive of 5 to 65535. 18x3 and 30s show that the whole value has to be a number, not just
// its start. An empty file is refused because a host is required.
TEST(ReadSettings, RefusedFilesGiveOneLineNamingTheFile) {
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

// host is one broker or a list of them; port, or 8883 with TLS, goes to each
// without a port of its own, wherever port stands in the section.
TEST(ReadSettings, HostIsOneBrokerOrAListOfThem) {
  struct Case {
    const char* text;
    std::vector<std::string> brokers;
  };
  for (const Case& c : {Case{"[broker]\nhost = 192.168.4.1\n", {"192.168.4.1:1883"}},
                        {"[broker]\nhost = a:4001,b:4002,c:4003\n", {"a:4001", "b:4002", "c:4003"}},
                        {"[broker]\nhost = a, b:4002\nport = 1884\n", {"a:1884", "b:4002"}},
                        {"[broker]\nport = 1884\nhost = a,[::1]\n", {"a:1884", "[::1]:1884"}}}) {
    Read read = read_text(c.text);
    ASSERT_TRUE(read.ok) << c.text << read.err;
    std::vector<std::string> labels;
    for (const BrokerAddress& broker : read.settings.brokers) labels.push_back(broker_label(broker));
    EXPECT_EQ(labels, c.brokers) << c.text;
    EXPECT_EQ(read.err, "");
  }
  std::string ca = kit::scratch_dir("settings-ca") + "/ca.crt";
  kit::write_file(ca, "not checked here\n", 0644);
  Read tls = read_text("[broker]\nhost = a,b:8884\ncafile = " + ca + "\n");
  ASSERT_TRUE(tls.ok) << tls.err;
  ASSERT_EQ(tls.settings.brokers.size(), 2u);
  EXPECT_EQ(tls.settings.brokers[0].port, 8883);
  EXPECT_EQ(tls.settings.brokers[1].port, 8884);
}

TEST(ReadSettings, AMalformedListOfBrokersIsRefusedWithOneLine) {
  struct Case {
    const char* host;
    const char* what;
  };
  for (Case c : {Case{"a,", "an empty broker"},
                 {"a,,b", "an empty broker"},
                 {"a:0", "port must be a number from 1 to 65535"},
                 {"a:x", "port must be a number"},
                 {"[::1", "HOST, HOST:PORT"},
                 {"n0,n1,n2,n3,n4,n5,n6,n7,n8,n9,n10,n11,n12,n13,n14,n15,n16", "more than 16 brokers"}})
    expect_refused(std::string("[broker]\nhost = ") + c.host + "\npassword = hunter2\n", c.what);
}

// Also hands out the settings of all sections. They are overwritten on each call, so nothing of an
// earlier file is left in them.
Read read_all(const std::string& text, Settings* all) {
  Read result = read_text(text);
  *all = result.all;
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

  // The sections may come in either order; here [gnss] stands before [broker].
  read = read_all("[gnss]\ndevice = /dev/ttyUSB0\nbaud = 115200\ninterval = 0\n[broker]\nhost = h\nport = 1884\n", &all);
  ASSERT_TRUE(read.ok) << read.err;
  EXPECT_EQ(all.gnss.device, "/dev/ttyUSB0");
  EXPECT_EQ(all.gnss.baud, 115200);
  EXPECT_EQ(all.gnss.interval, 0);
  EXPECT_EQ(all.broker.port, 1884);  // each section's port its own
  EXPECT_EQ(all.gnss.port, 2947);

  // Both sections have a host and a port. The values are kept apart by section, so the broker's
  // host must still be h afterwards.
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
  // The refusal must be a single line, so a file with two faults has to report the first and keep
  // quiet about the other.
  for (const Case& c : cases) expect_refused(c.text, c.line);
}

TEST(ReadSettings, TheExampleFileAndFilesAcceptedBeforeStillAre) {
  for (const std::string& text : {
           kit::read_file(BOATD_EXAMPLE_SETTINGS),
           std::string("; comment\n# another\n\n[broker]\nhost = 10.0.0.2 ; inline comment\nport=1883\n"),
           std::string("[broker]\nhost = h\nusername = boat\npassword = pa=ss;word\nclient_id = boat/7\n"),
       }) {
    Read read = read_text(text);
    EXPECT_TRUE(read.ok) << text << read.err;
    // Accepted without a warning either, the example file included.
    EXPECT_EQ(read.err, "");
  }
}

TEST(ReadSettings, MissingFile) {
  Read read = read_path("/nonexistent/boatd.conf");
  EXPECT_FALSE(read.ok);
  // The whole message, so that it is known to hold the path as given and the system's reason.
  EXPECT_EQ(read.err, "boatd: cannot read settings file /nonexistent/boatd.conf: No such file or directory\n");
}

TEST(ReadSettings, WarnsWhenGroupOrOthersCanReadIt) {
  // Group and others are tested one at a time; either may cause the warning.
  for (mode_t mode : {0640, 0604}) {
    Read read = read_text("[broker]\nhost = h\npassword = hunter2\n", mode);
    EXPECT_TRUE(read.ok);
    // One warning per file, and the file is still accepted.
    EXPECT_EQ(lines(read.err), 1) << read.err;
    EXPECT_NE(read.err.find("warning"), std::string::npos) << read.err;
    EXPECT_EQ(read.err.find("hunter2"), std::string::npos);
  }
  EXPECT_EQ(read_text("[broker]\nhost = h\n", 0600).err, "");
}

// True when no 8 characters in a row of value appear in text.
bool shows_nothing_of(const std::string& text, const std::string& value) {
  // Eight characters in a row are enough to count as shown. A value shorter than that has no such
  // run and always passes, so this suits long values only.
  constexpr size_t kRun = 8;
  // Written as a sum because value.size() - kRun is unsigned and would wrap to a huge number for a
  // short value.
  for (size_t at = 0; at + kRun <= value.size(); ++at)
    if (text.find(value.substr(at, kRun)) != std::string::npos) return false;
  return true;
}

TEST(ReadSettings, ALineLongerThanTheLimitIsRefusedWholeAndNothingOfItShown) {
  // Five good lines, so the line under test is number 6 in each case.
  const std::string head = "[broker]\nhost = h\nusername = boat\nport = 1883\nkeepalive = 60\n";  // lines 1 to 5
  // With the 11 characters of "password = " this makes 199, one past the limit of 198. The tail
  // therefore lies wholly beyond the limit, where a reader that cut the line there would take it
  // for a line of its own.
  const std::string secret(188, 'S');
  struct Case {
    const char* name;
    std::string value;  // what must not show
    std::string text;
    int line;
  };
  // A comment gets no exception: its line is refused for its length like one with a setting.
  const std::string comment = "; " + std::string(10 * 1024, 'c');
  for (const Case& c : std::vector<Case>{
           {"a tail that names a key", secret + "TopSecretTail==", "password = " + secret + "TopSecretTail==\n", 6},
           {"a tail that starts a comment", secret + ";TopSecretTail", "password = " + secret + ";TopSecretTail\n", 6},
           {"a tail that starts with a space", secret + " TopSecretTail", "password = " + secret + " TopSecretTail\n", 6},
           {"a 10 kB comment", comment, comment + "\n", 6},
           {"the last line, without a line feed", secret + "TopSecretTail==", "password = " + secret + "TopSecretTail==",
            6},
       }) {
    SCOPED_TRACE(c.name);
    Read read = read_text(head + c.text + "[gnss]\n");
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(lines(read.err), 1) << read.err;
    // The message gives the line's number and the limit but nothing of the line itself, since it
    // may be the password.
    EXPECT_NE(read.err.find("boatd.conf, line " + std::to_string(c.line) + " is longer than 198 characters"),
              std::string::npos)
        << read.err;
    EXPECT_TRUE(shows_nothing_of(read.err, c.value)) << read.err;
  }
  // At the limit a line is read whole.
  const std::string longest = "password = " + std::string(kMaxSettingsLineChars - 11, 'p');
  // Pins the constant to the 198 that the message names: 11 characters of key and 187 of value.
  ASSERT_EQ(longest.size(), 198u);
  for (const std::string& end : {std::string("\n"), std::string("\r\n"), std::string()}) {
    // A CR counts towards the length, so with CR LF the line has one p less: 197 characters and
    // the CR make 198.
    Read read = read_text(head + longest.substr(0, longest.size() - (end == "\r\n" ? 1 : 0)) + end);
    ASSERT_TRUE(read.ok) << read.err;
    // Skips the 11 characters in front of the value and expects the rest complete, with the CR not
    // taken as part of the password.
    EXPECT_EQ(read.settings.password, longest.substr(11, longest.size() - 11 - (end == "\r\n" ? 1 : 0)));
  }
}

TEST(ReadSettings, ANulByteAnywhereIsRefusedWithItsLine) {
  struct Case {
    std::string text;
    int line;
  };
  // Made by count, because a string built from a literal would end at the NUL.
  const std::string nul(1, '\0');
  // The byte stands at the start of a line, inside a value, in a comment and as the very last byte
  // of the file. The line number is that of the line it stands in.
  for (const Case& c : std::vector<Case>{
           // The parser would take the line as ended there: no cafile, no TLS.
           {"[broker]\nhost = h\npassword = hunter2\n" + nul + "cafile = /etc/boatd/ca.crt\n", 4},
           {"[broker]\nhost = h\npassword = hunter2" + nul + "tail\n", 3},
           {"; a comment " + nul + "\n[broker]\nhost = h\n", 1},
           {"[broker]\nhost = h\n" + nul, 3},
       }) {
    expect_refused(c.text, "boatd.conf, line " + std::to_string(c.line) + ": a NUL byte");
  }
}

// Keys with a range or a list of choices answer an empty value with their usual message, the
// others with "must not be empty". Only the password may be empty.
TEST(ReadSettings, AnEmptyValueIsRefusedUnlessItHasAMeaning) {
  struct Case {
    const char* text;
    const char* line;
  } cases[] = {
      // TLS meant; taken, the login would go out on the plain port.
      {"[broker]\nhost = h\npassword = hunter2\ncafile =\n", "line 4: cafile in [broker] must not be empty"},
      {"[broker]\nhost = h\ncapath =\n", "line 3: capath in [broker] must not be empty"},
      {"[broker]\nhost = h\ncertfile =\n", "line 3: certfile in [broker] must not be empty"},
      {"[broker]\nhost = h\nkeyfile =\n", "line 3: keyfile in [broker] must not be empty"},
      {"[broker]\nhost =\n", "line 2: host in [broker] must not be empty"},
      {"[broker]\nhost = h\nusername =\npassword = hunter2\n", "line 3: username in [broker] must not be empty"},
      {"[broker]\nhost = h\nclient_id =\n", "line 3: client_id in [broker] must not be empty"},
      {"[broker]\nhost = h\ntopic =\n", "line 3: topic in [broker] must not be empty"},
      {"[broker]\nhost = h\n[gnss]\ndevice =\n", "line 4: device in [gnss] must not be empty"},
      {"[broker]\nhost = h\n[gnss]\nhost =\n", "line 4: host in [gnss] must not be empty"},
      {"[broker]\nhost = h\n[gnss]\nsource =\n", "line 4: source must be serial or gpsd"},
      {"[broker]\nhost = h\nport =\n", "line 3: port must be a number from 1 to 65535"},
      {"[broker]\nhost = h\n[pilot]\nradius_m =\n", "line 4: radius_m must be a number from 0.5 to 100"},
  };
  for (const Case& c : cases) expect_refused(c.text, c.line);
  // A login with an empty password.
  Read read = read_text("[broker]\nhost = h\nusername = boat\npassword =\n");
  ASSERT_TRUE(read.ok) << read.err;
  // Given but empty differs from not given at all, where has_password is false.
  EXPECT_TRUE(read.settings.has_password);
  EXPECT_EQ(read.settings.password, "");
}

TEST(ReadSettings, WhatIsNotARegularFileIsRefusedWithoutWaiting) {
  std::string dir = kit::scratch_dir("notregular");
  std::string fifo = dir + "/boatd.conf";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // no writer: an open without O_NONBLOCK would wait for one
  // /dev/null would read as an empty file and give the message about a missing host. The exact
  // text below shows that the kind of file is checked before its contents.
  for (const std::string& path : {fifo, dir, std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    Read read = read_path(path);
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(read.err, "boatd: settings file " + path + ": not a regular file\n");
  }
}

TEST(ReadSettings, AFileLargerThanTheBoundIsRefused) {
  // Grown with comment lines of 102 characters, well under the limit for a line, until the size is
  // just past the bound. The size is then the only thing left to refuse.
  std::string text = "[broker]\nhost = h\n";
  while (text.size() <= static_cast<size_t>(kMaxSettingsFileBytes)) text += "; " + std::string(100, 'c') + "\n";
  // The number is written out, so changing kMaxSettingsFileBytes fails here until the expected
  // message is changed too.
  expect_refused(text, "boatd.conf: larger than 65536 bytes");
}

void expect_pilot(const PilotSettings& got, const PilotSettings& want) {
  EXPECT_EQ(got.fix_timeout, want.fix_timeout);
  EXPECT_EQ(got.max_s, want.max_s);
  EXPECT_EQ(got.max_distance_m, want.max_distance_m);
  EXPECT_EQ(got.radius_m, want.radius_m);
  EXPECT_EQ(got.min_speed, want.min_speed);
  EXPECT_EQ(got.min_level, want.min_level);
  EXPECT_EQ(got.cruise_level, want.cruise_level);
  EXPECT_EQ(got.home_route, want.home_route);
  EXPECT_EQ(got.arrive, want.arrive);
  EXPECT_EQ(got.on_link_loss, want.on_link_loss);
  EXPECT_EQ(got.link_loss_s, want.link_loss_s);
  EXPECT_EQ(got.on_max_s, want.on_max_s);
  EXPECT_EQ(got.hold_max_s, want.hold_max_s);
  EXPECT_EQ(got.under_way_s, want.under_way_s);
  EXPECT_EQ(got.min_satellites, want.min_satellites);
  EXPECT_EQ(got.max_hdop, want.max_hdop);
  EXPECT_EQ(got.good_fix_s, want.good_fix_s);
  EXPECT_EQ(got.state_file, want.state_file);
}

// The built-in values with what a case changes.
PilotSettings pilot_with(void (*change)(PilotSettings&)) {
  PilotSettings settings;
  change(settings);
  return settings;
}

TEST(ReadSettings, ThePilotSection) {
  struct Case {
    std::string section;
    PilotSettings want;
  } cases[] = {
      // The build's state file (this build's: relative, in the working directory).
      {"", pilot_with([](PilotSettings& p) { p.state_file = "pilot.state"; })},
      {"[pilot]\nfix_timeout = 0.2\nmax_s = 86400\nmax_distance_m = 20000\nradius_m = 0.5\nmin_speed = 5\n"
       "min_level = 0\ncruise_level = 100\nhome_route = direct\narrive = stop\non_link_loss = home\n"
       "link_loss_s = 2.5\non_max_s = stop\nhold_max_s = 604800\nunder_way_s = 0\nmin_satellites = 64\n"
       "max_hdop = 20\ngood_fix_s = 0\nstate_file = /var/tmp/boat.state\n",
       pilot_with([](PilotSettings& p) {
         p.fix_timeout = 0.2;
         p.max_s = 86400;
         p.max_distance_m = 20000;
         p.radius_m = 0.5;
         p.min_speed = 5;
         p.min_level = 0;
         p.cruise_level = 100;
         p.home_route = HomeRoute::kDirect;
         p.arrive = Arrival::kStop;
         p.on_link_loss = LinkLossAction::kHome;
         p.link_loss_s = 2.5;
         p.on_max_s = MaxTimeAction::kStop;
         p.hold_max_s = 604800;
         p.under_way_s = 0;
         p.min_satellites = 64;
         p.max_hdop = 20;
         p.good_fix_s = 0;
         p.state_file = "/var/tmp/boat.state";
       })},
      {"[pilot]\non_link_loss = hold\nmax_s = 1.25\nmin_satellites = 3\nmax_hdop = 0.5\ngood_fix_s = 600\n",
       pilot_with([](PilotSettings& p) {
         p.on_link_loss = LinkLossAction::kHold;
         p.max_s = 1.25;
         p.min_satellites = 3;
         p.max_hdop = 0.5;
         p.good_fix_s = 600;
         p.state_file = "pilot.state";
       })},
  };
  // The built-in values themselves, so a changed default shows here.
  const PilotSettings defaults;
  EXPECT_EQ(defaults.fix_timeout, 2);
  EXPECT_EQ(defaults.max_s, 600);
  EXPECT_EQ(defaults.on_link_loss, LinkLossAction::kStop);
  EXPECT_EQ(defaults.on_max_s, MaxTimeAction::kHold);
  EXPECT_EQ(defaults.hold_max_s, 86400);
  EXPECT_EQ(defaults.under_way_s, 30);
  EXPECT_EQ(defaults.min_satellites, 6);
  EXPECT_EQ(defaults.max_hdop, 2.5);
  EXPECT_EQ(defaults.good_fix_s, 10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    Read read = read_text("[broker]\nhost = h\n" + c.section);
    ASSERT_TRUE(read.ok) << read.err;
    expect_pilot(read.all.pilot, c.want);
  }
}

TEST(ReadSettings, PilotValuesOutOfRangeOrNotNumbersAreRefused) {
  struct Case {
    const char* line;
    const char* what;
  } cases[] = {
      {"fix_timeout = 0.19", "fix_timeout must be a number from 0.2 to 10"},
      {"fix_timeout = 10.01", "fix_timeout"},
      {"fix_timeout = nan", "fix_timeout"},
      {"max_s = inf", "max_s must be a number from 1 to 86400"},
      {"max_s = 600s", "max_s"},
      {"max_s = 1e3", "max_s"},
      {"max_s = 0x10", "max_s"},
      {"max_distance_m = 20000.5", "max_distance_m must be a number from 1 to 20000"},
      {"radius_m = -3", "radius_m must be a number from 0.5 to 100"},
      {"min_speed = 0.04", "min_speed must be a number from 0.05 to 5"},
      {"min_speed = 0,3", "min_speed"},
      {"link_loss_s = 3601", "link_loss_s must be a number from 1 to 3600"},
      {"under_way_s = 86401", "under_way_s must be a number from 0 to 86400"},
      {"min_level = 101", "min_level must be a number from 0 to 100"},
      {"min_level = 10.5", "min_level"},
      {"cruise_level = 0", "cruise_level must be a number from 1 to 100"},
      {"min_satellites = 2", "min_satellites must be a number from 3 to 64"},
      {"min_satellites = 6.5", "min_satellites"},
      {"max_hdop = 0.49", "max_hdop must be a number from 0.5 to 20"},
      {"max_hdop = 20.01", "max_hdop"},
      {"good_fix_s = -1", "good_fix_s must be a number from 0 to 600"},
      {"good_fix_s = 601", "good_fix_s"},
      {"home_route = Track", "home_route must be track or direct"},
      {"arrive = drift", "arrive must be hold or stop"},
      {"on_link_loss = continue", "on_link_loss must be stop, hold or home"},
      {"on_max_s = drift", "on_max_s must be hold or stop"},
      {"hold_max_s = 59", "hold_max_s must be a number from 60 to 604800"},
      {"speed = 3", "unknown key speed in [pilot]"},
      {"state_file =", "state_file in [pilot] must not be empty"},
  };
  for (const Case& c : cases)
    expect_refused(std::string("[broker]\nhost = h\npassword = hunter2\n[pilot]\n") + c.line + "\n",
                   std::string("line 5: ") + c.what);
}

// The [pilot] settings are taken together: a pair that contradicts itself is
// refused with one line naming both, at the edge of each rule the pair that
// agrees is taken.
TEST(ReadSettings, PilotSettingsThatContradictEachOtherAreRefusedNamingBoth) {
  struct Case {
    const char* lines;
    const char* refusal;  // null: taken
  } cases[] = {
      // Drove at 100 (PWM 900) while cruise said 50.
      {"min_level = 100\ncruise_level = 50\n", "min_level must not be above cruise_level"},
      {"cruise_level = 9\n", "min_level must not be above cruise_level"},  // against the default min_level of 10
      {"min_level = 50\ncruise_level = 50\n", nullptr},
      {"min_level = 100\ncruise_level = 100\n", "min_level and cruise_level both at 100 leave the pilot no level"},
      {"min_level = 99\ncruise_level = 100\n", nullptr},
      {"radius_m = 5\nmax_distance_m = 5\n", "radius_m must be less than max_distance_m"},
      {"max_distance_m = 2\n", "radius_m must be less than max_distance_m"},  // against the default radius of 3
      {"radius_m = 5\nmax_distance_m = 5.5\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    std::string text = std::string("[broker]\nhost = h\npassword = hunter2\n[pilot]\n") + c.lines;
    if (c.refusal != nullptr) {
      expect_refused(text, std::string("boatd.conf: ") + c.refusal);
    } else {
      Read read = read_text(text);
      EXPECT_TRUE(read.ok) << read.err;
      EXPECT_EQ(read.err, "");
    }
  }
}

// The example settings file shows each [gnss] and [pilot] setting it leaves
// out as a comment with its value: with every such line taken in, the file
// still gives the built-in settings, so the example and boatd agree.
TEST(ReadSettings, TheExampleFilesValuesAreTheBuiltInOnes) {
  std::string text;
  std::string section;
  std::istringstream example(kit::read_file(BOATD_EXAMPLE_SETTINGS));
  for (std::string line; std::getline(example, line);) {
    if (!line.empty() && line[0] == '[') section = line;
    bool shown = line.size() > 1 && line[0] == ';' && line[1] != ' ' && line.find(" = ") != std::string::npos;
    // The device and the state file are the build's own, not the example's.
    if (shown && (section == "[gnss]" || section == "[pilot]") && line.rfind(";device", 0) != 0 &&
        line.rfind(";state_file", 0) != 0)
      line.erase(0, 1);
    text += line + "\n";
  }
  Read read = read_text(text);
  ASSERT_TRUE(read.ok) << read.err;
  Settings built_in;
  ASSERT_TRUE(read_all("[broker]\nhost = h\n", &built_in).ok);
  EXPECT_EQ(read.all.gnss.interval, built_in.gnss.interval);
  EXPECT_EQ(read.all.gnss.interval, kDefaultGnssIntervalSeconds);
  EXPECT_EQ(read.all.gnss.source, built_in.gnss.source);
  EXPECT_EQ(read.all.gnss.baud, built_in.gnss.baud);
  EXPECT_EQ(read.all.gnss.host, built_in.gnss.host);
  EXPECT_EQ(read.all.gnss.port, built_in.gnss.port);
  expect_pilot(read.all.pilot, built_in.pilot);
}

TEST(ReadSettings, TheGpioSectionMapsEachPinAndKeepsTheBoardDefaultsElsewhere) {
  Read defaults = read_text("[broker]\nhost = h\n");
  ASSERT_TRUE(defaults.ok) << defaults.err;
  const GpioMap& map = defaults.all.gpio;
  EXPECT_EQ(map.left1.chip, "gpiochip0");
  EXPECT_EQ(map.pwm_period_ns, kDefaultPwmPeriodNs);

  Read read = read_text(
      "[broker]\nhost = h\n[gpio]\n"
      "pin26_chip = gpiochip1\npin26_line = 3\npin24_chip = gpiochip2\npin24_line = 4\n"
      "pin5_chip = a\npin5_line = 5\npin7_chip = b\npin7_line = 6\npin0_chip = c\npin0_line = 4095\n"
      "pin21_pwmchip = 2\npin21_channel = 1\npin2_pwmchip = 1023\npin2_channel = 1\n"
      "pwm_period_ns = 50000\n");
  ASSERT_TRUE(read.ok) << read.err;
  const GpioMap& got = read.all.gpio;
  // Each key lands on its own pin: a swapped row would drive the wrong motor.
  struct Line {
    int pin;
    std::string chip;
    int line;
  };
  for (const Line& want : {Line{kLeftPin1, "gpiochip1", 3}, Line{kLeftPin2, "gpiochip2", 4}, Line{kRightPin1, "a", 5},
                           Line{kRightPin2, "b", 6}, Line{kStartupLowPin, "c", 4095}}) {
    const GpioLine* line = gpio_line_of(got, want.pin);
    ASSERT_NE(line, nullptr) << want.pin;
    EXPECT_EQ(line->chip, want.chip) << want.pin;
    EXPECT_EQ(line->line, want.line) << want.pin;
  }
  EXPECT_EQ(pwm_channel_of(got, kLeftPwmPin)->chip, 2);
  EXPECT_EQ(pwm_channel_of(got, kLeftPwmPin)->channel, 1);
  EXPECT_EQ(pwm_channel_of(got, kRightPwmPin)->chip, 1023);
  EXPECT_EQ(pwm_channel_of(got, kRightPwmPin)->channel, 1);  // another chip's channel 1
  EXPECT_EQ(got.pwm_period_ns, 50000);
}

TEST(ReadSettings, GpioValuesOutOfRangeUnknownOrEmptyAreRefused) {
  struct Case {
    std::string line;
    std::string what;
  };
  for (const Case& c : std::vector<Case>{
           {"pin26_line = -1", "pin26_line must be a number from 0 to 4095"},
           {"pin0_line = 4096", "pin0_line must be a number from 0 to 4095"},
           {"pin21_channel = 64", "pin21_channel must be a number from 0 to 63"},
           {"pin2_pwmchip = x", "pin2_pwmchip must be a number"},
           {"pwm_period_ns = 9999", "pwm_period_ns must be a number from 10000 to 1000000000"},
           {"pwm_period_ns = 1000000001", "pwm_period_ns must be a number"},
           {"pin7_chip =", "pin7_chip in [gpio] must not be empty"},
           // A pin boatd does not drive, or a PWM pin given a GPIO line: refused, never skipped.
           {"pin3_line = 1", "unknown key pin3_line in [gpio]"},
           {"pin21_line = 1", "unknown key pin21_line in [gpio]"},
           {"pin26_channel = 1", "unknown key pin26_channel in [gpio]"},
           // One motor's values on the other's pin.
           {"pin2_channel = 0", "pin21 and pin2 in [gpio] must not share a PWM channel"},
           {"pin5_line = 17", "two pins in [gpio] must not share a GPIO line"},
           {"pin24_line = 12", "two pins in [gpio] must not share a GPIO line"},
       })
    expect_refused("[broker]\nhost = h\n[gpio]\n" + c.line + "\n", c.what);
}
