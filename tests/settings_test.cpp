// The broker settings file: what is read, what is refused, and that the
// password never shows in a message.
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
      "; boat 2\n[other]\nhost = nowhere\n[broker]\nhost = 192.168.4.1\nport = 8883\n"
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
