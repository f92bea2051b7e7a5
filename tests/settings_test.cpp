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

}  // namespace

TEST(ReadBrokerSettings, ReadsTheBrokerSection) {
  Read read = read_text("; boat 2\n[other]\nhost = nowhere\n[broker]\nhost = 192.168.4.1\nport = 8883\n"
                        "username = boat\npassword = pa;ss word\n");
  ASSERT_TRUE(read.ok) << read.err;
  EXPECT_EQ(read.settings.host, "192.168.4.1");
  EXPECT_EQ(read.settings.port, 8883);
  EXPECT_EQ(read.settings.username, "boat");
  EXPECT_TRUE(read.settings.has_password);
  EXPECT_EQ(read.err, "");
}

TEST(ReadBrokerSettings, AnonymousBrokerOnTheDefaultPort) {
  Read read = read_text("[broker]\nhost = 10.0.0.2\n");
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.settings.port, 1883);
  EXPECT_FALSE(read.settings.has_username);
  EXPECT_FALSE(read.settings.has_password);
}

TEST(ReadBrokerSettings, RefusedFilesGiveOneLineNamingTheFile) {
  struct Case {
    const char* text;
    const char* what;
  };
  for (Case c : {Case{"[broker]\nport = 1883\n", "no host"}, {"[broker]\nhost = h\nport = 0\n", "port"},
                 {"[broker]\nhost = h\nport = 18x3\n", "port"}, {"[broker]\nhost = h\nport = 65536\n", "port"},
                 {"[broker]\nhost = h\nnot a line with password hunter2\n", "line 3"}, {"", "no host"}}) {
    Read read = read_text(c.text);
    EXPECT_FALSE(read.ok) << c.text;
    EXPECT_EQ(lines(read.err), 1) << read.err;
    EXPECT_NE(read.err.find("boatd.conf"), std::string::npos) << read.err;
    EXPECT_NE(read.err.find(c.what), std::string::npos) << read.err;
    EXPECT_EQ(read.err.find("hunter2"), std::string::npos) << read.err;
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
