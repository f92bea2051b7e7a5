// source = gpsd: boatd takes its positions from a real gpsd, fed by gpsfake
// with the project's receiver captures on 127.0.0.1 and a free port; gpsd
// missing at start, stopped and started again. And from a stand-in gpsd that
// speaks gpsd's JSON, for what a real one does not send at will.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "harness.h"
#include "kit/figures.h"

using namespace harness;

namespace {

const std::string kPositionTopic = std::string(kDefaultTopic) + kPositionSubtopic;
// boatd's waits between tries to reach gpsd, in seconds.
constexpr double kBackoff[] = {1, 2, 4};
// Written after each capture; its position ends the wait. A second one a
// second later makes gpsd report the cycle of the first.
const std::string kEndSentences =
    "$GNRMC,235959.00,A,0000.00001,N,00000.00001,E,0.0,,010126,,,A,V*11\r\n"
    "$GNRMC,000000.00,A,0000.00001,N,00000.00001,E,0.0,,020126,,,A,V*13\r\n";
const std::string kEndTime = "2026-01-01T23:59:59.000Z";
// gpsfake's pause between sentences: gpsd reports each cycle, and the
// capture lasts long enough (1558 sentences: 16 s) for boatd's back-off to join it.
constexpr int kSentenceDelayMs = 10;
const std::string kSentenceDelay = "0.010";  // kSentenceDelayMs, in gpsfake's seconds

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
Json parse_json(const std::string& text) { return Json(cJSON_Parse(text.c_str()), cJSON_Delete); }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t at; (at = text.find('\n', start)) != std::string::npos; start = at + 1)
    lines.push_back(text.substr(start, at - start));
  return lines;
}

struct Report {
  std::string time;
  double latitude = NAN, longitude = NAN;
};

Report report_of(const cJSON* object, const char* lat, const char* lon) {
  Report report;
  const cJSON* time = cJSON_GetObjectItem(object, "time");
  if (cJSON_IsString(time)) report.time = time->valuestring;
  const cJSON* a = cJSON_GetObjectItem(object, lat);
  const cJSON* b = cJSON_GetObjectItem(object, lon);
  if (cJSON_IsNumber(a)) report.latitude = a->valuedouble;
  if (cJSON_IsNumber(b)) report.longitude = b->valuedouble;
  return report;
}

// gpsd's own reports to another client (gpspipe -w): the first TPV with a
// 2D/3D fix and a time for each fix time, in order.
std::vector<Report> gpsd_fixes(const std::string& pipe_output) {
  std::vector<Report> fixes;
  for (const auto& line : lines_of(pipe_output)) {
    Json tpv = parse_json(line);
    if (!tpv) continue;
    const cJSON* type = cJSON_GetObjectItem(tpv.get(), "class");
    const cJSON* mode = cJSON_GetObjectItem(tpv.get(), "mode");
    if (!cJSON_IsString(type) || std::string(type->valuestring) != "TPV" || !cJSON_IsNumber(mode) || mode->valueint < 2)
      continue;
    Report report = report_of(tpv.get(), "lat", "lon");
    if (report.time.empty() || std::isnan(report.latitude)) continue;
    if (!fixes.empty() && fixes.back().time == report.time) continue;
    fixes.push_back(report);
  }
  return fixes;
}

std::vector<Report> published(kit::Client& positions) {
  std::vector<Report> reports;
  for (const auto& object : positions.messages()) {
    Json json = parse_json(object);
    if (json) reports.push_back(report_of(json.get(), "latitude", "longitude"));
  }
  return reports;
}

bool has_time(const std::vector<Report>& reports, const std::string& time) {
  return std::any_of(reports.begin(), reports.end(), [&](const Report& r) { return r.time == time; });
}

// gpsfake and its gpsd, in a process group of their own, ended with the test.
struct GpsFake {
  pid_t pid = -1;
  GpsFake(const std::string& dir, int port, const std::string& log) {
    // -W: gpsfake gives up on a gpsd that reads too slowly only after this, far past any loaded machine.
    pid = kit::spawn({"gpsfake", "-1", "-q", "-W", "600", "-c", kSentenceDelay, "-P", std::to_string(port), log}, dir,
                     kit::environment_with({}), dir + "/gpsfake.out", dir + "/gpsfake.err");
  }
  ~GpsFake() { stop(); }
  GpsFake(const GpsFake&) = delete;
  GpsFake& operator=(const GpsFake&) = delete;
  void stop() {
    if (pid <= 0) return;
    kill(-pid, SIGKILL);  // gpsfake and the gpsd it started
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// gpspipe -w: another client of the same gpsd.
struct GpsPipe {
  pid_t pid = -1;
  std::string out;
  GpsPipe(const std::string& dir, int port) : out(dir + "/gpspipe.out") {
    pid = kit::spawn({"gpspipe", "-w", "127.0.0.1:" + std::to_string(port)}, dir, kit::environment_with({}), out,
                     dir + "/gpspipe.err");
  }
  ~GpsPipe() {
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  GpsPipe(const GpsPipe&) = delete;
  GpsPipe& operator=(const GpsPipe&) = delete;
};

bool listening(int port) {
  std::string table = kit::read_file("/proc/net/tcp");
  char local[32];
  std::snprintf(local, sizeof local, ":%04X 00000000:0000 0A", port);
  return contains(table, local);
}

void start_with_gpsd(Boat& boat, int port) {
  kit::start_broker(boat.broker);
  kit::write_settings(boat.dir, boat.broker);
  kit::write_file(boat.dir + "/boatd.conf",
                  kit::read_file(boat.dir + "/boatd.conf") +
                      "[gnss]\nsource = gpsd\nhost = 127.0.0.1\nport = " + std::to_string(port) + "\n");
  boat.boatd = kit::start_boatd(boatd_e2e(), boat.dir);
}

// A capture with the end sentences after it, as gpsfake's log.
std::string log_with_end(const std::string& dir, const std::string& capture) {
  std::string path = dir + "/" + capture;
  std::string bytes = kit::read_file(std::string(BOATD_NMEA_DIR) + "/" + capture);
  if (!bytes.empty() && bytes.back() != '\n') bytes += "\r\n";
  kit::write_file(path, bytes + kEndSentences);
  return path;
}

}  // namespace

TEST(GpsdSource, MissingAtStartThenTheSameFixesAsGpsdReportsAndBackAfterARestart) {
  Boat boat("gpsd");
  int port = kit::free_port();
  auto spawned = std::chrono::steady_clock::now();
  start_with_gpsd(boat, port);
  kit::Client client(boat.broker);
  kit::Client positions(boat.broker, kPositionTopic);
  const std::string missing = "boatd: gpsd at 127.0.0.1:" + std::to_string(port) + ": ";
  ASSERT_TRUE(kit::wait_for([&] { return contains(boat.boatd.err(), missing); })) << boat.boatd.err();
  // boatd's start-up time, as a measure of this machine's pace.
  auto start_up = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - spawned);
  ASSERT_TRUE(kit::wait_commands_taken(boat.boatd)) << boat.boatd.err();
  EXPECT_EQ(boat.boatd.out().find("Serial communication started"), std::string::npos);  // no serial port

  // gpsd up, with another client beside boatd.
  std::string log = log_with_end(boat.dir, "gpsd__telit-he910.log");
  auto fake = std::make_unique<GpsFake>(boat.dir, port, log);
  // gpsfake takes the capture a sentence at a time at its pace: three times
  // that for a loaded machine, and boatd's start-up time again for each second of it.
  auto sentences = static_cast<long>(count_of(kit::read_file(log), "\n$"));
  auto feed = std::chrono::milliseconds(sentences * kSentenceDelayMs);
  auto bound = 3 * feed + start_up * (feed.count() / 1000 + 1) + 10s;
  ASSERT_TRUE(kit::wait_for([&] { return listening(port); })) << kit::read_file(boat.dir + "/gpsfake.err");
  auto pipe = std::make_unique<GpsPipe>(boat.dir, port);
  const std::string connected = "boatd: positions from gpsd at 127.0.0.1:" + std::to_string(port) + "\n";
  ASSERT_TRUE(kit::wait_for([&] { return count_of(boat.boatd.out(), connected) == 1; }, 20s)) << boat.boatd.err();
  ASSERT_TRUE(kit::wait_for([&] { return has_time(published(positions), kEndTime); }, bound))
      << boat.boatd.out().substr(0, 3000) << kit::read_file(boat.dir + "/gpsfake.err");
  ASSERT_TRUE(kit::wait_for([&] { return has_time(gpsd_fixes(kit::read_file(pipe->out)), kEndTime); }));

  // Where both followed gpsd (gpsd feeds from its first client on, boatd
  // joins at its next try): every fix gpsd reported, once, as gpsd gave it.
  std::vector<Report> mine = published(positions);
  std::vector<Report> gpsd = gpsd_fixes(kit::read_file(pipe->out));
  // Up to the end fix: the one after it may be with one of the two only.
  for (auto* reports : {&mine, &gpsd}) {
    auto end = std::find_if(reports->begin(), reports->end(), [](const Report& r) { return r.time == kEndTime; });
    if (end != reports->end()) reports->erase(end + 1, reports->end());
  }
  ASSERT_FALSE(mine.empty());
  ASSERT_FALSE(gpsd.empty());
  auto same_time = [](const std::string& time) { return [time](const Report& r) { return r.time == time; }; };
  auto in_gpsd = std::find_if(gpsd.begin(), gpsd.end(), same_time(mine.front().time));
  auto in_mine = std::find_if(mine.begin(), mine.end(), same_time(gpsd.front().time));
  if (in_gpsd == gpsd.end()) in_gpsd = gpsd.begin();
  if (in_gpsd != gpsd.begin()) in_mine = mine.begin();
  ASSERT_NE(in_mine, mine.end()) << mine.front().time << " " << gpsd.front().time;
  ASSERT_EQ(mine.end() - in_mine, gpsd.end() - in_gpsd) << [&] {
    std::string missing;
    for (auto r = in_gpsd; r != gpsd.end(); ++r)
      if (std::none_of(in_mine, mine.end(), same_time(r->time))) missing += " " + r->time;
    return "not published:" + missing;
  }();
  EXPECT_GE(mine.end() - in_mine, 100) << "of the capture's 187 fixes";
  for (; in_mine != mine.end(); ++in_mine, ++in_gpsd) {
    SCOPED_TRACE(in_mine->time);
    EXPECT_EQ(in_mine->time, in_gpsd->time);
    EXPECT_NEAR(in_mine->latitude, in_gpsd->latitude, 1e-9);
    EXPECT_NEAR(in_mine->longitude, in_gpsd->longitude, 1e-9);
  }
  // The command topic carries the texts, as for a serial receiver: ddmm.mmmmm.
  std::vector<std::string> texts = client.messages();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[texts.size() - 2], "0000.00001");
  EXPECT_EQ(texts.back(), "00000.00001");
  // The reader flushes its console lines after it has published the fix.
  EXPECT_TRUE(kit::wait_for([&] {
    return contains(boat.boatd.out(), "Time (UTC): 235959.000\nLatitude: 0000.00001\nLongitude: 00000.00001\n");
  })) << boat.boatd.out();
  EXPECT_EQ(count_of(boat.boatd.err(), "\n"), 1u) << boat.boatd.err();

  // gpsd stopped: one line; the motors drive meanwhile; started again: positions again.
  pipe.reset();
  fake->stop();
  const std::string lost = missing + "connection lost\n";
  ASSERT_TRUE(kit::wait_for([&] { return contains(boat.boatd.err(), lost); })) << boat.boatd.err();
  client.publish(kit::motor_command(1, 40));
  EXPECT_TRUE(kit::wait_for([&] {
    return kit::one_window(kit::values_of(kit::pwm_writes_of(boat.trace(), kLeftPwmPin)), 40 * kLevelScale);
  }));
  positions.clear();
  fake = std::make_unique<GpsFake>(boat.dir, port, log_with_end(boat.dir, "gpsd__ublox-neo-m9n-nmea.log"));
  ASSERT_TRUE(kit::wait_for([&] { return count_of(boat.boatd.out(), connected) == 2; }, 20s)) << boat.boatd.err();
  constexpr size_t kPositionsAgain = 5;
  EXPECT_TRUE(kit::wait_for([&] { return published(positions).size() >= kPositionsAgain; }, 30s))
      << published(positions).size() << " positions\n"
      << kit::read_tail(boat.boatd.out_path, 600) << kit::read_file(boat.dir + "/gpsfake.err");
  EXPECT_EQ(count_of(boat.boatd.err(), "\n"), 2u) << boat.boatd.err();
  EXPECT_TRUE(kit::running(boat.boatd));
}

namespace {

// A stand-in gpsd on 127.0.0.1: to each client its VERSION, and once the
// client asks to WATCH, the answer and then what the test's script writes.
// The connection stays until the client closes it.
class StandInGpsd {
 public:
  using Script = std::function<void(int client)>;
  explicit StandInGpsd(Script script) : port_(kit::free_port()), script_(std::move(script)) {
    listener_ = kit::listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~StandInGpsd() {
    done_ = true;
    thread_.join();
    close(listener_);
  }
  StandInGpsd(const StandInGpsd&) = delete;
  StandInGpsd& operator=(const StandInGpsd&) = delete;
  int port() const { return port_; }
  // When each client connected (CLOCK_MONOTONIC), in order.
  std::vector<int64_t> connects() {
    std::lock_guard hold(lock_);
    return connects_;
  }
  static void send(int client, const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
      ssize_t n = ::send(client, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;  // the client has gone
      at += static_cast<size_t>(n);
    }
  }

 private:
  static constexpr int kPollMs = 50;  // how soon the server sees the test end
  // Waits for readable bytes; false at the end of the test or the client's close.
  bool readable(int fd) const {
    while (!done_) {
      pollfd wait{fd, POLLIN, 0};
      if (poll(&wait, 1, kPollMs) > 0) return true;
    }
    return false;
  }
  void serve() {
    while (readable(listener_)) {
      int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      {
        std::lock_guard hold(lock_);
        connects_.push_back(kit::now_ns());
      }
      send(client,
           "{\"class\":\"VERSION\",\"release\":\"3.22\",\"rev\":\"3.22\",\"proto_major\":3,\"proto_minor\":14}\r\n");
      std::string asked;
      char buffer[512];
      while (!contains(asked, "?WATCH") && readable(client)) {
        ssize_t n = read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        asked.append(buffer, static_cast<size_t>(n));
      }
      if (contains(asked, "?WATCH")) {
        send(client,
             "{\"class\":\"DEVICES\",\"devices\":[{\"class\":\"DEVICE\",\"path\":\"/dev/ttyUSB0\","
             "\"driver\":\"NMEA0183\",\"activated\":\"2026-01-01T00:00:00.000Z\",\"native\":0,"
             "\"bps\":9600}]}\r\n"
             "{\"class\":\"WATCH\",\"enable\":true,\"json\":true,\"nmea\":false,\"raw\":0,"
             "\"scaled\":false,\"timing\":false,\"split24\":false,\"pps\":false}\r\n");
        script_(client);
      }
      while (readable(client) && read(client, buffer, sizeof buffer) > 0) {
      }
      close(client);
    }
  }
  int port_;
  int listener_ = -1;
  Script script_;
  std::atomic<bool> done_{false};
  std::mutex lock_;
  std::vector<int64_t> connects_;
  std::thread thread_;
};

std::string tpv(const std::string& time, const std::string& lat, const std::string& lon) {
  return "{\"class\":\"TPV\",\"device\":\"/dev/ttyUSB0\",\"mode\":3,\"time\":\"" + time + "\",\"lat\":" + lat +
         ",\"lon\":" + lon + ",\"alt\":545.4,\"speed\":0.1,\"track\":84.4}\r\n";
}
std::string sky(const std::string& time) {
  return "{\"class\":\"SKY\",\"device\":\"/dev/ttyUSB0\",\"time\":\"" + time +
         "\",\"hdop\":0.9,\"satellites\":[{\"PRN\":5,\"el\":40,\"az\":120,\"ss\":40,\"used\":true}]}\r\n";
}

}  // namespace

TEST(GpsdSource, AReportIsPublishedWithoutWaitingForTheNextAndOneOffTheEarthIsNoFix) {
  const std::string good = "2026-01-01T12:00:04.000Z";
  std::atomic<int64_t> written{0};
  StandInGpsd gpsd([&](int client) {
    // Off the earth, one report each; then a cycle's SKY and TPV in one write, and nothing more.
    StandInGpsd::send(client, tpv("2026-01-01T12:00:01.000Z", "1e300", "11.5") +
                                  tpv("2026-01-01T12:00:02.000Z", "1000", "-999") +
                                  tpv("2026-01-01T12:00:03.000Z", "91", "181"));
    kit::sleep_ms(200);  // two writes, as gpsd's cycles come
    written = kit::now_ns();
    StandInGpsd::send(client, sky(good) + tpv(good, "48.1173", "11.5167"));
  });
  Boat boat("gpsd-stand-in");
  start_with_gpsd(boat, gpsd.port());
  kit::Client texts(boat.broker);
  kit::Client positions(boat.broker, kPositionTopic);  // retained: also what came before
  ASSERT_TRUE(kit::wait_for([&] { return has_time(published(positions), good); }, 20s)) << boat.boatd.out();
  int64_t arrived = 0;
  for (const auto& message : positions.received())
    if (contains(message.payload, good)) arrived = message.at_ns;
  kit::figure("gpsd TPV after its SKY in one write, to the position topic", (arrived - written.load()) / 1e6, "ms");

  // Only the fix on the earth went out: on the position topic, and its texts on the command topic.
  std::vector<Report> reports = published(positions);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NEAR(reports[0].latitude, 48.1173, 1e-9);
  EXPECT_NEAR(reports[0].longitude, 11.5167, 1e-9);
  std::vector<std::string> sent;
  EXPECT_TRUE(kit::wait_for([&] {
    sent.clear();
    for (const auto& text : texts.messages())
      if (std::count(text.begin(), text.end(), '.') == 1) sent.push_back(text);  // not the address
    return sent.size() >= 2;
  }));
  EXPECT_EQ(sent, (std::vector<std::string>{"4807.03800", "01131.00200"}));
  const std::string out = boat.boatd.out();
  const std::string off = "boatd: gpsd at 127.0.0.1:" + std::to_string(gpsd.port()) + ": position out of range\n";
  EXPECT_EQ(count_of(out, off), 3u) << out;
  EXPECT_EQ(count_of(out, "Latitude: "), 1u) << out;
}

TEST(GpsdSource, ALineTooLongForLibgpsIsOneOutageWithTheBackOff) {
  // Each connection: a report line of 1 MB, which libgps cannot hold.
  StandInGpsd gpsd([](int client) { StandInGpsd::send(client, std::string(1 << 20, 'x') + "\r\n"); });
  Boat boat("gpsd-long-line");
  start_with_gpsd(boat, gpsd.port());
  // The first connection and three tries after it: 1, 2 and 4 s apart at least.
  ASSERT_TRUE(kit::wait_for([&] { return gpsd.connects().size() >= 4; }, 60s)) << boat.boatd.err();
  std::vector<int64_t> at = gpsd.connects();
  for (size_t i = 1; i < 4; ++i) {
    double gap_s = (at[i] - at[i - 1]) / 1e9;
    kit::figure("gpsd try " + std::to_string(i) + " after the one before", gap_s, "s");
    EXPECT_GE(gap_s, kBackoff[i - 1]) << "try " << i;
  }
  const std::string err = boat.boatd.err();
  EXPECT_EQ(count_of(err, "connection lost\n"), 1u) << err;
  EXPECT_EQ(count_of(err, "\n"), 1u) << err;
  EXPECT_EQ(count_of(boat.boatd.out(), "positions from gpsd"), 0u);
  EXPECT_TRUE(kit::running(boat.boatd));
}

// gpsd's word on the fix, through libgps: its status as the quality, the
// satellites used and the HDOP of its SKY report before the TPV, its eph.
// A TPV of a connection that has had no SKY, or whose SKY is 3 s older than
// it, gives satellites and HDOP not known, and no fix the pilot would start on.
TEST(GpsdSource, ThePositionCarriesGpsdsStatusSatellitesHdopAndEph) {
  const std::string first = "2026-01-01T12:00:01.000Z", second = "2026-01-01T12:00:02.000Z",
                    third = "2026-01-01T12:00:05.000Z";
  StandInGpsd gpsd([&](int client) {
    StandInGpsd::send(client, "{\"class\":\"TPV\",\"device\":\"/dev/ttyUSB0\",\"mode\":3,\"time\":\"" + first +
                                  "\",\"lat\":48.1173,\"lon\":11.5167}\r\n");
    kit::sleep_ms(200);
    std::string used;
    for (int prn = 1; prn <= 7; ++prn)
      used += std::string(prn > 1 ? "," : "") + "{\"PRN\":" + std::to_string(prn) +
              ",\"el\":40,\"az\":120,\"ss\":40,\"used\":true}";
    StandInGpsd::send(client, "{\"class\":\"SKY\",\"device\":\"/dev/ttyUSB0\",\"time\":\"" + second +
                                  "\",\"hdop\":1.3,\"satellites\":[" + used +
                                  ",{\"PRN\":30,\"el\":5,\"az\":10,\"ss\":0,\"used\":false}]}\r\n"
                                  "{\"class\":\"TPV\",\"device\":\"/dev/ttyUSB0\",\"mode\":3,\"status\":2,\"time\":\"" +
                                  second + "\",\"lat\":48.1174,\"lon\":11.5167,\"eph\":3.1}\r\n");
    kit::sleep_ms(200);
    StandInGpsd::send(client, "{\"class\":\"TPV\",\"device\":\"/dev/ttyUSB0\",\"mode\":3,\"time\":\"" + third +
                                  "\",\"lat\":48.1175,\"lon\":11.5167}\r\n");
  });
  Boat boat("gpsd-quality");
  start_with_gpsd(boat, gpsd.port());
  kit::Client positions(boat.broker, kPositionTopic);
  ASSERT_TRUE(kit::wait_for([&] { return has_time(published(positions), third); }, 20s)) << boat.boatd.out();
  Json before(nullptr, cJSON_Delete), after(nullptr, cJSON_Delete), stale(nullptr, cJSON_Delete);
  for (const auto& message : positions.received()) {
    if (contains(message.payload, first)) before = parse_json(message.payload);
    if (contains(message.payload, second)) after = parse_json(message.payload);
    if (contains(message.payload, third)) stale = parse_json(message.payload);
  }
  ASSERT_TRUE(before && after && stale);
  EXPECT_EQ(cJSON_GetObjectItem(stale.get(), "satellites"), nullptr) << "a SKY of 3 s before";
  EXPECT_EQ(cJSON_GetObjectItem(stale.get(), "hdop"), nullptr);
  EXPECT_EQ(cJSON_GetObjectItem(before.get(), "satellites"), nullptr) << "no SKY yet";
  EXPECT_EQ(cJSON_GetObjectItem(before.get(), "hdop"), nullptr);
  EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(before.get(), "fix_good")));
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(after.get(), "quality")), "dgps");
  EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(after.get(), "satellites")), 7);
  EXPECT_DOUBLE_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(after.get(), "hdop")), 1.3);
  EXPECT_DOUBLE_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(after.get(), "eph")), 3.1);
  EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(after.get(), "source")), "gpsd");
  // Good, but not for good_fix_s yet.
  EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(after.get(), "fix_good")));
}
