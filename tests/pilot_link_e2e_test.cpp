// The pilot's link-loss action end to end: real boatd, mosquitto and boatsim,
// and remote pages as the page speaks (its own presence topic, "online" once
// a second, "done" as it signs out, "offline" its will). It acts only on a
// boat under way, never on an orderly sign-out, never while another page is
// still there, and within seconds of a page that froze or a broker that hangs.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <stdexcept>

#include "board.h"
#include "harness.h"
#include "heartbeat.h"
#include "navigation.h"
#include "presence.h"

using namespace harness;

namespace {

const GeoPoint kStart{53.5640, 10.0070};  // boatsim's default start
constexpr double kLinkLossS = 2;
// A loss is acted on kLinkLossS after the last word heard, found once the
// remote has been silent for kRemoteSilentS (or its boatd's heartbeat has not
// come back for as long); the bound leaves room for a loaded machine and is
// still far inside the broker's keepalive of 90 s, which found it before.
const auto kActedWithin = std::chrono::milliseconds(static_cast<long>((kLinkLossS + kRemoteSilentS + 5) * 1000));
// A loss not acted on: its action would have come kLinkLossS after the
// event, at a step of the pilot; this many seconds of boatd's own clock more
// (its heartbeats, or its pilot's states, each a second apart) show none came.
constexpr int kQuietBeats = static_cast<int>(kLinkLossS) + 3;

std::string presence_topic(const std::string& id) { return kit::command_topic() + kRemoteSubtopic + "/" + id; }
std::string heartbeat_topic() { return kit::command_topic() + kHeartbeatSubtopic; }
std::string pilot_topic() { return kit::command_topic() + kPilotSubtopic; }

using kit::pilot_request;  // as the page sends it: an id of its own, sent now

// A remote page as the page's link speaks: its client id, its will, its beat.
class Page {
 public:
  Page(const kit::Broker& broker, const std::string& id) {
    kit::ClientOptions options;
    options.topics = {presence_topic(id)};
    options.client_id = id;
    options.will_topic = presence_topic(id);
    options.will_payload = "offline";
    client_ = std::make_unique<kit::Client>(broker, options);
    beats_ = std::make_unique<kit::CommandStream>(*client_, "online", std::chrono::milliseconds(kHeartbeatPeriodMs));
  }
  // A page that froze (a phone leaving its network): no more beats, the connection still up.
  void freeze() { beats_->stop(); }
  // "I am done": the sign-out, then the DISCONNECT, which drops the will.
  void sign_out() {
    beats_->stop();
    client_->publish("done", "", 1);
    // Back on its own subscription: the broker has it.
    auto back = [&] {
      for (const auto& message : client_->received())
        if (message.payload == "done") return true;
      return false;
    };
    if (!kit::wait_for(back, 5s)) throw std::runtime_error("the sign-out did not reach the broker");
    client_.reset();
  }
  // Gone without a word: the broker publishes the will.
  void cut() {
    beats_->stop();
    client_->cut();
  }

 private:
  std::unique_ptr<kit::Client> client_;
  std::unique_ptr<kit::CommandStream> beats_;
};

// A boat on the water with the [pilot] settings given: broker, boatsim, boatd.
struct Water {
  std::string dir;
  kit::Broker broker;
  pid_t sim = -1;
  kit::Boatd boatd;

  Water(const std::string& name, const std::string& pilot_settings, const std::string& before_boatd = "")
      : dir(kit::scratch_dir(name)), broker(kit::make_broker(dir)) {
    kit::start_broker(broker);
    sim = kit::spawn({BOATSIM_BINARY, "--device", dir + "/gnss", "--state", dir + "/gpio.state"}, dir,
                     kit::environment_with({}), dir + "/sim.out", dir + "/sim.err");
    if (!kit::wait_for([&] { return std::filesystem::is_symlink(dir + "/gnss"); }))
      throw std::runtime_error("boatsim made no GNSS port: " + kit::read_file(dir + "/sim.err"));
    if (!before_boatd.empty()) {
      kit::Client old(broker, presence_topic("yesterday"));
      old.publish(before_boatd, "", 1, true);
      if (!old.wait_acknowledged(5s)) throw std::runtime_error("retained presence not acknowledged");
    }
    kit::write_settings(dir, broker, "127.0.0.1", "[gnss]\ninterval = 0\n[pilot]\ngood_fix_s = 1\n" + pilot_settings);
    boatd = kit::start_boatd(boatd_e2e(), dir, {"GPIO_SIM_STATE=" + dir + "/gpio.state"});
  }
  ~Water() {
    if (broker.pid > 0) kill(broker.pid, SIGCONT);
    if (boatd.pid > 0) kit::stop_boatd(boatd, SIGKILL);
    unlink((dir + "/gnss").c_str());
    if (sim > 0) kit::stop_process(sim, SIGKILL, 5s);
    if (broker.pid > 0) kit::stop_broker(broker);
  }
  Water(const Water&) = delete;
  Water& operator=(const Water&) = delete;

  std::string console() const { return boatd.out() + boatd.err(); }
  bool wait_line(const std::string& text, std::chrono::milliseconds timeout) const {
    return kit::wait_for([&] { return contains(console(), text); }, timeout);
  }
  // Until n more messages on topic reach watcher.
  static bool wait_more(kit::Client& watcher, const std::string& topic, int n, std::chrono::milliseconds timeout) {
    auto count = [&] {
      int c = 0;
      for (const auto& message : watcher.received()) c += message.topic == topic;
      return c;
    };
    int from = count();
    return kit::wait_for([&] { return count() >= from + n; }, timeout);
  }
  // Every PWM write of both motors, 0 or not, after the stick's window if any.
  long long nonzero_writes_after(int64_t ns) const {
    long long n = 0;
    for (int pin : {kLeftPwmPin, kRightPwmPin})
      for (const kit::PwmWrite& write : kit::pwm_writes_of(boatd, pin)) n += write.ns > ns && write.value != 0;
    return n;
  }
};

kit::ClientOptions watching() {
  kit::ClientOptions options;
  options.topics = {kit::command_topic(), heartbeat_topic(), pilot_topic(), kit::command_topic() + kPositionSubtopic};
  return options;
}

// Until boatd has a fix the pilot takes (good for good_fix_s): its position says so.
bool wait_fix(kit::Client& watcher) {
  return kit::wait_for(
      [&] {
        for (const auto& message : watcher.received())
          if (message.topic == kit::command_topic() + kPositionSubtopic &&
              contains(message.payload, R"("fix_good":true)"))
            return true;
        return false;
      },
      20s);
}

}  // namespace

// With on_link_loss = home and home 40 m off, a lost page takes a boat home
// only when it was under way: driven by the stick just before. One left idle
// stays so; a sign-out is no loss at all, nor is a retained word from before.
TEST(PilotLink, HomeOnlyForABoatUnderWayAndNeverOnASignOut) {
  enum class Before { kIdle, kStick };
  enum class End { kSignOut, kWill, kFrozen };
  enum class Expect { kNothing, kStaysOff, kHome };
  const struct {
    const char* what;
    Before before;
    End end;
    Expect expect;
  } cases[] = {
      {"idle, signed out", Before::kIdle, End::kSignOut, Expect::kNothing},
      {"idle, its will", Before::kIdle, End::kWill, Expect::kStaysOff},
      {"idle, frozen", Before::kIdle, End::kFrozen, Expect::kStaysOff},
      {"driven, signed out", Before::kStick, End::kSignOut, Expect::kNothing},
      {"driven, its will", Before::kStick, End::kWill, Expect::kHome},
      {"driven, frozen", Before::kStick, End::kFrozen, Expect::kHome},
  };
  const std::string kHomeLine = "boatd: link lost for 2 s: the pilot goes home\n";
  const std::string kOffLine = "boatd: link lost for 2 s: the boat was not under way; the pilot stays off\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A page's "offline" from yesterday, retained: it counts for nothing.
    Water boat("pilot-link", "on_link_loss = home\nlink_loss_s = 2\nhome_route = direct\n", "offline");
    ASSERT_TRUE(kit::wait_commands_taken(boat.boatd)) << boat.console();
    kit::Client watcher(boat.broker, watching());
    ASSERT_TRUE(wait_fix(watcher));
    char home[160];
    const GeoPoint away = destination(kStart, 0, 40);
    std::snprintf(home, sizeof home, R"("action":"set_home","latitude":%.7f,"longitude":%.7f)", away.latitude,
                  away.longitude);
    watcher.publish(pilot_request(home));
    ASSERT_TRUE(boat.wait_line("boatd: pilot home set to", 5s)) << boat.console();

    Page page(boat.broker, "boatd-page-1");
    int64_t idle_from = kit::now_ns();
    if (c.before == Before::kStick) {
      watcher.publish(kit::motor_command(1, 30));
      watcher.publish(kit::motor_command(2, 30));
      ASSERT_TRUE(boat.wait_line(kit::driven_line(2, 30), 5s)) << boat.console();
      // The stick's own window, then nothing but 0 until the loss.
      ASSERT_TRUE(kit::wait_for([&] {
        auto writes = kit::values_of(kit::pwm_writes_of(boat.boatd, kRightPwmPin));
        return !writes.empty() && writes.back() == 0 && kit::one_window(writes, 30 * kLevelScale);
      })) << boat.console();
      idle_from = kit::now_ns();
    }
    // The page beats on for a while: boatd has heard it.
    ASSERT_TRUE(Water::wait_more(watcher, heartbeat_topic(), 2, 5s));
    int64_t ended_ns = kit::now_ns();
    switch (c.end) {
      case End::kSignOut:
        page.sign_out();
        break;
      case End::kWill:
        page.cut();
        break;
      case End::kFrozen:
        page.freeze();
        break;
    }
    switch (c.expect) {
      case Expect::kNothing:
        ASSERT_TRUE(Water::wait_more(watcher, heartbeat_topic(), kQuietBeats + static_cast<int>(kRemoteSilentS), 20s));
        EXPECT_FALSE(contains(boat.console(), "link lost")) << boat.console();
        EXPECT_EQ(boat.nonzero_writes_after(idle_from), 0);
        break;
      case Expect::kStaysOff:
        ASSERT_TRUE(boat.wait_line(kOffLine, kActedWithin)) << boat.console();
        EXPECT_EQ(count_of(boat.console(), "link lost"), 1u) << boat.console();
        EXPECT_EQ(boat.nonzero_writes_after(idle_from), 0) << "an idle boat started by itself";
        break;
      case Expect::kHome:
        ASSERT_TRUE(boat.wait_line(kHomeLine, kActedWithin))
            << "after " << (kit::now_ns() - ended_ns) / 1'000'000 << " ms\n"
            << boat.console();
        EXPECT_TRUE(boat.wait_line("boatd: pilot home to", 5s)) << boat.console();
        break;
    }
  }
}

// Two pages on one boat under way (a pilot hold, on_link_loss = stop): the
// one that signs out, is lost or goes silent does not end the run while the
// other is still there; once the other goes silent too, it ends.
TEST(PilotLink, APageThatLeavesSpeaksOnlyForItself) {
  enum class End { kSignOut, kWill, kFrozen };
  const struct {
    const char* what;
    End end;
  } cases[] = {{"signed out", End::kSignOut}, {"its will", End::kWill}, {"frozen", End::kFrozen}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Water boat("pilot-pages", "link_loss_s = 2\n");
    ASSERT_TRUE(kit::wait_commands_taken(boat.boatd)) << boat.console();
    kit::Client watcher(boat.broker, watching());
    ASSERT_TRUE(wait_fix(watcher));
    Page a(boat.broker, "boatd-page-a");
    Page b(boat.broker, "boatd-page-b");
    watcher.publish(pilot_request(R"("action":"hold")"));
    ASSERT_TRUE(boat.wait_line("boatd: pilot hold to", 5s)) << boat.console();
    ASSERT_TRUE(Water::wait_more(watcher, pilot_topic(), 2, 5s));
    switch (c.end) {
      case End::kSignOut:
        b.sign_out();
        break;
      case End::kWill:
        b.cut();
        break;
      case End::kFrozen:
        b.freeze();
        break;
    }
    // The pilot's own states, a second apart from its stepping thread, after
    // B's silence was found and the loss it would have been was due.
    ASSERT_TRUE(Water::wait_more(watcher, pilot_topic(), kQuietBeats + static_cast<int>(kRemoteSilentS), 20s))
        << boat.console();
    EXPECT_FALSE(contains(boat.console(), "link lost")) << boat.console();
    a.freeze();
    EXPECT_TRUE(boat.wait_line("boatd: link lost for 2 s: the pilot stops\n", kActedWithin)) << boat.console();
    EXPECT_TRUE(boat.wait_line("boatd: pilot ended: link lost\n", 5s)) << boat.console();
  }
}

// A broker that hangs (SIGSTOP: its connections stay up, nothing comes back)
// under a run: boatd's own heartbeat stops coming back, and the run ends
// within seconds, not at the keepalive's 2 x 60 s.
TEST(PilotLink, ABrokerThatHangsIsALossWithinSeconds) {
  Water boat("pilot-frozen-broker", "link_loss_s = 2\n");
  ASSERT_TRUE(kit::wait_commands_taken(boat.boatd)) << boat.console();
  kit::Client watcher(boat.broker, watching());
  ASSERT_TRUE(wait_fix(watcher));
  watcher.publish(pilot_request(R"("action":"hold")"));
  ASSERT_TRUE(boat.wait_line("boatd: pilot hold to", 5s)) << boat.console();
  // Its heartbeat has come back to it at least once: the echo is timed.
  ASSERT_TRUE(Water::wait_more(watcher, heartbeat_topic(), 2, 5s));
  ASSERT_EQ(kill(boat.broker.pid, SIGSTOP), 0);
  EXPECT_TRUE(boat.wait_line("boatd: link lost for 2 s: the pilot stops\n", kActedWithin)) << boat.console();
  EXPECT_TRUE(boat.wait_line("boatd: pilot ended: link lost\n", 5s)) << boat.console();
  kill(boat.broker.pid, SIGCONT);
}
