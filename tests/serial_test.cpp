// The GNSS port set-up on a real pseudo-terminal, and the reader's lines with
// their prints and their publishes on the command topic through a real broker.
#include "serial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixes.h"
#include "harness.h"
#include "mqttjson.h"
#include "source.h"
#include "unit_broker.h"

using namespace harness;

namespace {

// The exact text printed for one accepted fix. It ends in a line feed, so the expected output of
// several fixes is simply these strings joined in order.
std::string fix_out(const std::string& time, const std::string& lat, const std::string& lon) {
  return "Time (UTC): " + time + "\nLatitude: " + lat + "\nLongitude: " + lon + "\n";
}

// Printed for a missing field, a field over its capacity, a wrong checksum or a NUL byte. A bad
// status and a position out of range have lines of their own.
const std::string kFailed = "Failed to parse GNRMC sentence.\n";

// The kit's pseudo-terminal, closed with the test; the slave stays open so its attributes persist.
struct PtyPair : kit::Pty {
  // The object owns the descriptors it takes over from the kit and closes them in its destructor,
  // so it must not be copied: both copies would close them.
  PtyPair() : kit::Pty(kit::open_pty(kit::scratch_dir("serial-pty"))) {}
  ~PtyPair() { kit::close_pty(*this); }
};

}  // namespace

namespace {

// boatd's client on a real broker, and a test client that collects what it publishes.
struct ParseGnrmc : ClientOnBroker {
  // Feeds the reads as the reader does; the printed text and the publishes.
  static std::pair<std::string, std::vector<std::string>> run(const std::vector<std::string>& reads) {
    // A marker published after the case's own texts, through the same client. Once it is the last
    // message the listener holds, everything published before it has arrived, which also proves
    // that a case published nothing without waiting for a timeout.
    const std::string end = "end of case";
    listener->clear();
    // One line buffer for all reads of a case, so a sentence split over several reads is put
    // together again; a fresh one per case keeps leftovers out of the next.
    SerialLine line{};
    testing::internal::CaptureStdout();
    for (const auto& bytes : reads) {
      serial_feed(line, bytes.data(), static_cast<int>(bytes.size()), handle_nmea_line);
      // Each read counts as one delivery. In the split case this runs while half a sentence is
      // still in the buffer and must leave it there; with GP and GN sentences of one time in the
      // same read, the choice between them is settled by now.
      end_of_delivery();
    }
    // The capture ends before the marker is published, so nothing that call might print gets into
    // the case's output.
    std::string out = testing::internal::GetCapturedStdout();
    mqtt_wirte(end.c_str());
    std::vector<std::string> published;
    // EXPECT and not ASSERT, because a function that returns a value cannot use ASSERT. A timeout
    // is recorded and the texts received so far are still returned.
    EXPECT_TRUE(kit::wait_for([&] {
      published = listener->messages();
      return !published.empty() && published.back() == end;
    }));
    // Drops the marker. The check matters after a timeout with no messages, when pop_back on the
    // empty vector would be undefined.
    if (!published.empty()) published.pop_back();
    return {out, published};
  }
};

}  // namespace

// Each case is a list of reads with the exact text printed and the exact list published, both in
// order. A sentence handled twice, or one that should have been skipped, therefore fails the
// comparison.
TEST_F(ParseGnrmc, ByteStreams) {
  const std::string f9t = "$GNRMC,193334.00,A,4404.13124,N,12118.84810,W,0.014,,310725,,,A,V*01\r\n";
  const std::string f9t_out = fix_out("193334.00", "4404.13124", "12118.84810");
  // A fix is published as two messages, latitude and then longitude, with the digits the receiver
  // sent. The time is only printed.
  const std::vector<std::string> f9t_pub{"4404.13124", "12118.84810"};
  const std::string f9p = "$GNRMC,003956.00,A,4552.65403,S,17030.00668,E,0.025,,120419,,,A,V*07\r\n";
  const std::string rtk = "$GNRMC,132819.60,A,4134.49795459,N,09345.03431408,W,0.148,124.888,180320,11.5985,E,D*3F\r\n";
  // Sixteen characters is the most a coordinate may have; lat17 is one longer and is refused, not
  // cut, for latitude and longitude alike.
  const std::string lat16 = "4134.49795459012";
  const std::string lat17 = lat16 + "3";
  // These 45 characters hold all six needed fields. With 300 zeros after them the line passes 255
  // characters and loses its end, the checksum included, so it is then taken like a sentence sent
  // without one.
  const std::string long_fields = "GNRMC,120000.00,A,4807.03812,N,01131.00025,E,";

  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::string out;
    std::vector<std::string> published;
  } cases[] = {
      {"split across reads", {f9t.substr(0, 25), f9t.substr(25, 30), f9t.substr(55)}, f9t_out, f9t_pub},
      {"several sentences in one read, other sentences ignored",
       {"$GNVTG,,T,,M,0.014,N,0.025,K,A*3F\r\n$GPRMC,202640.000,A,4404.1306,N,12118.8515,W,0.03,225.97,130415,,,D*73"
        "\r\n" +
        f9t + "$GNGGA,193334.00,4404.13124,N,12118.84810,W,1,12,0.62,1139.9,M,-21.3,M,,*49\r\n" + f9p},
       fix_out("202640.000", "4404.1306", "12118.8515") + f9t_out + fix_out("003956.00", "4552.65403", "17030.00668"),
       {"4404.1306", "12118.8515", "4404.13124", "12118.84810", "4552.65403", "17030.00668"}},
      {"GP talker, published at the end of its delivery",
       {"$GPRMC,202640.000,A,4404.1306,N,12118.8515,W,0.03,225.97,130415,,,D*73\r\n"},
       fix_out("202640.000", "4404.1306", "12118.8515"),
       {"4404.1306", "12118.8515"}},
      {"GP and GN of one fix time: the GN one",
       {"$GPRMC,193334.00,A,4404.1312,N,12118.8481,W,0.014,,310725,,,A*61\r\n" + f9t},
       f9t_out,
       f9t_pub},
      {"no fix: empty time", {"$GNRMC,,V,,,,,,,,,,N,V*37\r\n"}, kFailed, {}},
      {"no fix: empty position", {"$GNRMC,184040.00,V,,,,,,,030416,,,N*6A\r\n"}, kFailed, {}},
      {"status V with all six fields",
       {"$GNRMC,000706.00,V,4404.12938,N,12118.84590,W,,,090624,,,N,V*36\r\n"},
       "GNRMC data is invalid (status: V)\n",
       {}},
      {"status is case-sensitive",
       {kit::nmea_sentence("GNRMC,000706.00,a,4404.12938,N,12118.84590,W,,,090624,,,N,V")},
       "GNRMC data is invalid (status: a)\n",
       {}},
      {"time of 10 characters",
       {kit::nmea_sentence("GNRMC,135806.000,A,4404.12938,N,12118.84590,W,,,090624,,,A")},
       fix_out("135806.000", "4404.12938", "12118.84590"),
       {"4404.12938", "12118.84590"}},
      {"time of 11 characters",
       {kit::nmea_sentence("GNRMC,135806.0000,A,4404.12938,N,12118.84590,W,,,090624,,,A")},
       kFailed,
       {}},
      {"high-precision fields",
       {rtk},
       fix_out("132819.60", "4134.49795459", "09345.03431408"),
       {"4134.49795459", "09345.03431408"}},
      {"latitude at its capacity",
       {kit::nmea_sentence("GNRMC,1,A," + lat16 + ",N,12118.8459,W,")},
       fix_out("1", lat16, "12118.8459"),
       {lat16, "12118.8459"}},
      {"latitude over its capacity", {kit::nmea_sentence("GNRMC,1,A," + lat17 + ",N,1,W,")}, kFailed, {}},
      {"longitude over its capacity", {kit::nmea_sentence("GNRMC,1,A,1,N," + lat17 + ",W,")}, kFailed, {}},
      {"wrong checksum", {"$GNRMC,193334.00,A,4404.13124,N,12118.84810,W,0.014,,310725,,,A,V*02\r\n"}, kFailed, {}},
      {"damaged field, checksum catches it",
       {"$GNRMC,193334.00,A,4404.13125,N,12118.84810,W,0.014,,310725,,,A,V*01\r\n"},
       kFailed,
       {}},
      {"right checksum in lower case",
       {kit::nmea_sentence("GNRMC,193334.00,A,4404.13124,N,12118.84810,W,0.014,,310725,,,A,V", true)},
       f9t_out,
       f9t_pub},
      {"no checksum", {"$GNRMC,193334.00,A,4404.13124,N,12118.84810,W,0.014,,310725,,,A,V\r\n"}, f9t_out, f9t_pub},
      {"CR LF and a CR made LF each parse once",
       {f9t, f9t.substr(0, f9t.size() - 2) + "\n\n"},
       f9t_out + f9t_out,
       {"4404.13124", "12118.84810", "4404.13124", "12118.84810"}},
      {"binary with stray line feeds between sentences",
       {"\xb5\x62\x01\n" + f9t + "\n\x07\n\xb5\n", "\n\n$GNVTG,\r\n"},
       f9t_out,
       f9t_pub},
      {"doubled dollar", {"$" + f9p}, fix_out("003956.00", "4552.65403", "17030.00668"), {"4552.65403", "17030.00668"}},
      {"a sentence cut by the next dollar never parses", {"$GNRMC,193334.00,A,4404.1" + f9t}, f9t_out, f9t_pub},
      // A NUL where a framing error or a break put one: the checksum would
      // have covered only the bytes before it. The next sentence parses.
      {"a NUL inside a sentence",
       {std::string("$GPRMC,000022.00,A,4807.038,N,01131.000,E,0") + '\0' + "22.4,084.4,230394,003.1,W*00\r\n" + f9t},
       kFailed + f9t_out,
       f9t_pub},
      {"a NUL inside a sentence with its right checksum",
       {kit::nmea_sentence(std::string("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,08") + '\0' +
                           "4.4,230394,003.1,W")},
       kFailed,
       {}},
      {"255+ character line: its first 255 characters, once",
       {kit::nmea_sentence(long_fields + std::string(300, '0')) + f9t},
       fix_out("120000.00", "4807.03812", "01131.00025") + f9t_out,
       {"4807.03812", "01131.00025", "4404.13124", "12118.84810"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [out, published] = run(c.reads);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(published, c.published);
  }
}

// The sentences get a right checksum and status A, so only the position can be the reason for
// refusal. 9000.5 is 90 degrees and half a minute, just past the pole; 4860.000 has 60 minutes;
// the letters must be upper case and belong to their own coordinate.
TEST_F(ParseGnrmc, APositionOffTheEarthIsNoFix) {
  const std::string out = "GNRMC position is out of range.\n";
  struct Case {
    const char* latitude;
    const char* north_south;
    const char* longitude;
    const char* east_west;
  } cases[] = {
      {"9000.5", "N", "01131.000", "E"},   {"4860.000", "N", "01131.000", "E"}, {"-4807.038", "N", "01131.000", "E"},
      {"48.07038", "N", "01131.000", "E"}, {"4807.038", "N", "18100.0", "E"},   {"4807.038", "X", "01131.000", "E"},
      {"4807.038", "n", "01131.000", "E"}, {"4807.038", "N", "01131.000", "e"}, {"4807.038", "E", "01131.000", "N"},
  };
  for (const Case& c : cases) {
    std::string sentence = kit::nmea_sentence(std::string("GPRMC,123519,A,") + c.latitude + "," + c.north_south + "," +
                                              c.longitude + "," + c.east_west + ",022.4,084.4,230394,003.1,W");
    SCOPED_TRACE(sentence);
    auto [printed, published] = run({sentence});
    EXPECT_EQ(printed, out);
    // Neither half goes out: a good latitude is held back when its longitude is bad.
    EXPECT_EQ(published, std::vector<std::string>{});
  }
  // The texts of a fix on the earth go out byte for byte, at its edges too.
  auto [printed, published] = run({kit::nmea_sentence("GNRMC,123519,A,9000.000,S,18000.0000,W,,,230394,,,A")});
  // Exactly 90 south and 180 west are still on the earth. The trailing zeros show that the
  // receiver's text is passed on and not a number printed again.
  EXPECT_EQ(printed, fix_out("123519", "9000.000", "18000.0000"));
  EXPECT_EQ(published, (std::vector<std::string>{"9000.000", "18000.0000"}));
}

// Each fix goes out with the quality of its GGA: the one of its own time that
// came before it, else (a GGA after its RMC) the one just before it; and a
// GGA after its RMC judges the fix kept as the latest at once.
TEST_F(ParseGnrmc, AFixTakesTheQualityOfItsGga) {
  auto rmc = [](const char* time) {
    return kit::nmea_sentence(std::string("GNRMC,") + time + ",A,4404.12938,N,12118.84590,W,,,090624,,,A");
  };
  auto gga = [](const char* time, const char* satellites, const char* hdop) {
    return kit::nmea_sentence(std::string("GNGGA,") + time + ",4404.12938,N,12118.84590,W,1," + satellites + "," +
                              hdop + ",10.0,M,0.0,M,,");
  };
  Position latest;
  double good_s = 0;
  // Its own GGA, before it.
  run({gga("100000.00", "12", "0.9") + rmc("100000.00")});
  ASSERT_TRUE(latest_fix(&latest, nullptr, &good_s));
  EXPECT_EQ(latest.quality, "gps");
  EXPECT_EQ(latest.satellites, 12);
  EXPECT_DOUBLE_EQ(latest.hdop, 0.9);
  EXPECT_GE(good_s, 0) << "a good fix";
  // A GGA after its RMC: the fix goes out with the one before, and its own judges it as soon as it is in.
  run({rmc("100001.00")});
  ASSERT_TRUE(latest_fix(&latest, nullptr, &good_s));
  EXPECT_EQ(latest.satellites, 12);
  run({gga("100001.00", "04", "3.0")});
  ASSERT_TRUE(latest_fix(&latest, nullptr, &good_s));
  EXPECT_EQ(latest.satellites, 4);
  EXPECT_EQ(good_s, -1) << "poor at once";
  run({rmc("100002.00")});
  ASSERT_TRUE(latest_fix(&latest, nullptr, &good_s));
  EXPECT_EQ(latest.satellites, 4);
  EXPECT_DOUBLE_EQ(latest.hdop, 3.0);
  // The latest GGA 8 s before the fix: the receiver has stopped sending them.
  run({rmc("100010.00")});
  ASSERT_TRUE(latest_fix(&latest, nullptr, &good_s));
  EXPECT_EQ(latest.quality, "");
  EXPECT_FALSE(latest.has_satellites || latest.has_hdop);
  EXPECT_EQ(good_s, -1);
  // A GGA that is not of the latest fix's time changes nothing of it.
  run({gga("100009.00", "12", "0.9")});
  ASSERT_TRUE(latest_fix(&latest, nullptr, &good_s));
  EXPECT_FALSE(latest.has_satellites);
}

namespace {

// Attributes a port might have before boatd opens it: cooked, translating, slow.
void dirty(int port) {
  // Starts from the port's present attributes and changes only what the test needs. A failed
  // ASSERT returns from this function alone, not from the test that called it.
  termios t{};
  ASSERT_EQ(tcgetattr(port, &t), 0);
  // Not the speed the test asks for, so a set-up that forgot to set the speed would be noticed.
  cfsetispeed(&t, B38400);
  cfsetospeed(&t, B38400);
  // Two stop bits and attention to the modem lines, the opposite of what init_serial has to leave
  // behind.
  t.c_cflag = (t.c_cflag | CSTOPB) & ~CLOCAL;
  // Each of these flags would change, drop or act on received bytes; ICRNL, for one, turns the CR
  // that ends a sentence into a line feed.
  t.c_iflag |= ICRNL | INLCR | IGNCR | ISTRIP | IXON | IXOFF | IXANY | BRKINT | PARMRK | IUCLC;
  // ICANON would hold bytes back until a line is complete, ECHO would send them back to the
  // receiver, and ISIG would turn some of them into signals.
  t.c_lflag |= ICANON | ECHO | ECHOE | ISIG | IEXTEN | ECHONL;
  t.c_oflag |= OPOST | ONLCR;
  ASSERT_EQ(tcsetattr(port, TCSANOW, &t), 0);
}

// The port does not block, so an empty one makes read fail at once and the wait tries again. After
// 5 s it returns what has come, for the caller's comparison to show. The last read may bring more
// than was wanted, and that is returned too.
std::string read_for(int port, size_t want) {
  std::string got;
  kit::wait_for(
      [&] {
        char buffer[64];
        ssize_t n = read(port, buffer, sizeof buffer);
        // A result of 0 or -1 adds nothing; -1 cast to size_t would be a huge length.
        if (n > 0) got.append(buffer, static_cast<size_t>(n));
        return got.size() >= want;
      },
      5s);
  return got;
}

}  // namespace

TEST(InitSerial, PutsThePortInRaw8N1At9600) {
  PtyPair pty;
  // The slave stays open in pty, so these attributes are still in force when init_serial opens the
  // same device by its path.
  dirty(pty.slave);
  int port = init_serial(pty.slave_path.c_str(), B9600);
  ASSERT_GE(port, 0);
  termios t{};
  ASSERT_EQ(tcgetattr(port, &t), 0);
  EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B9600));
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
  // CREAD turns the receiver on. CLOCAL makes the port ignore the modem lines, so a cable without
  // a carrier signal does not matter.
  EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHOE | ISIG | IEXTEN | ECHONL), 0u);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY), 0u);
  EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | IUCLC | BRKINT | PARMRK | IGNBRK), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  // read_for above depends on this: with a blocking port its read would never come back to the
  // time limit.
  EXPECT_NE(fcntl(port, F_GETFL) & O_NONBLOCK, 0);

  // The bytes arrive as sent: no translation, no echo back to the receiver.
  const std::string bytes = "$A\r\nB\rC\n\x03\x11\x13\xff\n";
  // Among the bytes are a lone CR, the usual interrupt, start and stop characters and 0xff, which
  // a cooked port would translate, swallow or mark.
  write_pty(pty, bytes);
  EXPECT_EQ(read_for(port, bytes.size()), bytes);
  pollfd echoed{pty.master, POLLIN, 0};
  // A zero timeout is enough: an echo is made as the bytes come in, and they have all been read by
  // now.
  EXPECT_EQ(poll(&echoed, 1, 0), 0);
  close(port);
}

// Runs in a child process, which can become a session leader because it does not lead a process
// group. It closes its own slave descriptor first, so only init_serial opens the terminal. Opening
// /dev/tty must then fail with ENXIO, meaning no controlling terminal, for exit code 0; codes 2
// and 3 tell a failed setsid or open from a real failure.
TEST(InitSerial, NeverBecomesTheControllingTerminal) {
  // A session leader without a terminal would take the first one it opens.
  EXPECT_EXIT(
      {
        PtyPair pty;
        close(pty.slave);
        pty.slave = -1;
        if (setsid() < 0) _exit(2);
        if (init_serial(pty.slave_path.c_str(), B9600) < 0) _exit(3);
        _exit(open("/dev/tty", O_RDWR | O_NOCTTY) < 0 && errno == ENXIO ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// A device that is missing is an error with a message, while a path that opens is accepted even
// when it is no terminal, so a recorded file can stand in for a receiver.
TEST(SerialInit, MissingDevicePseudoTerminalAndPlainFile) {
  namespace fs = std::filesystem;
  PtyPair pty;
  std::string dir = kit::scratch_dir("serial-init");
  GnssSettings gnss;
  gnss.device = dir + "/gnss";

  struct Case {
    const char* name;
    std::function<void()> make;
    bool opens;
  } cases[] = {
      {"missing", [] {}, false},
      {"pseudo-terminal", [&] { fs::create_symlink(pty.slave_path, gnss.device); }, true},
      {"plain file, not a terminal", [&] { kit::write_file(gnss.device, "$GNRMC\n"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with nothing at the path. Without this the plain file would be written
    // through the symbolic link into the pseudo-terminal. Removing a link leaves its target alone,
    // and a path that does not exist is no error.
    fs::remove(gnss.device);
    c.make();
    // Neither a descriptor nor the -1 of a failure, so the checks below prove that serial_Init
    // itself set fd in this case.
    fd = -2;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int result = serial_Init(gnss);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    if (c.opens) {
      EXPECT_NE(result, -1);
      EXPECT_GE(fd, 0);
      EXPECT_EQ(out, "Serial communication started...\n");
      EXPECT_EQ(err, "");
      // No reader runs in this test, so the port has to be closed here.
      close(fd);
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(out, "");
      EXPECT_EQ(err, "open serial port: No such file or directory\n");
    }
  }
}

namespace {

// The serial source on a pseudo-terminal with interval = 0, its reader on a
// thread of its own, stopped and joined at the end.
struct SerialReader : ClientOnBroker {
  PtyPair pty;
  std::thread reader;
  // When the port does not open, the ASSERT returns before the thread is made, which is why
  // TearDown asks whether there is one to join.
  void start(int baud) {
    GnssSettings gnss;
    gnss.device = pty.slave_path;
    gnss.interval = 0;
    gnss.baud = baud;
    // A stop requested by an earlier TearDown in the same process would still stand and must be
    // taken back before the reader starts.
    source_clear_stop();
    ASSERT_EQ(serial_Init(gnss), 0);
    // Started only after serial_Init has returned, so the descriptor is set before the thread uses
    // it.
    reader = std::thread(serial_Receive);
  }
  void TearDown() override {
    source_request_stop();
    // A std::thread destroyed while still joinable ends the program. Joining first also means that
    // fd is read below with no other thread changing it.
    if (reader.joinable()) reader.join();
    EXPECT_EQ(fd, -1);  // the port is closed
  }
  // Compares the whole list, so an extra text in front makes it wait until the time limit and
  // return false. Callers clear the listener first.
  static bool published(const std::vector<std::string>& texts) {
    return kit::wait_for([&] { return listener->messages() == texts; });
  }
};

}  // namespace

// The GP texts have four decimals and the GN ones five, so what was published tells which of the
// two sentences was used.
TEST_F(SerialReader, TheGnFixAsTheNextSentenceTakesTheOtherTalkersPlaceAcrossReads) {
  constexpr int kBaud = 9600;
  const auto wait = std::chrono::milliseconds(combined_wait_ms(kBaud));
  constexpr auto kGap = 20ms;  // the GN sentence after the GP one, as a receiver sends them
  start(kBaud);
  // A GPS-only receiver's fix is published at once: nothing waits for a GN one.
  listener->clear();
  write_pty(pty, kit::nmea_sentence("GPRMC,120000.00,A,4807.0381,N,01131.0002,E,,,240126,,,A"));
  ASSERT_TRUE(published({"4807.0381", "01131.0002"})) << testing::PrintToString(listener->messages());

  // Once it has sent a GN fix, the GP one of the next time waits for its GN
  // one. On a machine busy enough to stretch the gap past half the wait, the
  // round proves nothing and goes again.
  int rounds = 0;
  // Stops after three rounds that prove something, and stays below 60 so that the two digits
  // remain a valid second.
  for (int second = 1; second < 60 && rounds < 3; ++second) {
    const std::string time = "1200" + std::string(second < 10 ? "0" : "") + std::to_string(second) + ".00";
    listener->clear();
    write_pty(pty, kit::nmea_sentence("GNRMC," + time + ",A,4807.03812,N,01131.00025,E,,,240126,,,A,V"));
    // Each round begins with a GN fix that has gone out, so nothing is pending and the reader has
    // just seen a GN sentence.
    ASSERT_TRUE(published({"4807.03812", "01131.00025"}));
    listener->clear();
    // The same second one minute on: 120001.00 gives 120101.00. It never equals a time sent
    // before, so the pair counts as a new fix.
    const std::string next = "1201" + time.substr(4);
    // Measured from before the first write to after the second, so the gap is at least as long as
    // the real one and a doubtful round is thrown out.
    auto sent = std::chrono::steady_clock::now();
    write_pty(pty, kit::nmea_sentence("GPRMC," + next + ",A,4807.0382,N,01131.0003,E,,,240126,,,A"));
    std::this_thread::sleep_for(kGap);
    write_pty(pty, kit::nmea_sentence("GNRMC," + next + ",A,4807.03823,N,01131.00031,E,,,240126,,,A,V"));
    auto gap = std::chrono::steady_clock::now() - sent;
    if (gap > wait / 2) {
      // The GP fix may rightly have gone out alone here. Waiting for one fix's two texts lets them
      // arrive before the next round clears the listener.
      EXPECT_TRUE(kit::wait_for([&] { return listener->messages().size() >= 2; }));
      continue;
    }
    ++rounds;
    // Had the GP fix been published as well, its texts would be in the list and it would never
    // match.
    EXPECT_TRUE(published({"4807.03823", "01131.00031"})) << testing::PrintToString(listener->messages());
  }
  // A machine too slow for three good rounds fails the test instead of passing it with nothing
  // proved.
  EXPECT_EQ(rounds, 3);
}
