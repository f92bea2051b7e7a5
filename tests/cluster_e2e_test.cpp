// boatd on a three-node nats-server cluster, given the list of its nodes: the
// node it is on killed while it is driven, then brought back and another
// killed; a node cut off from the others. Each test starts and stops a cluster
// of its own.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <memory>

#include "board.h"
#include "harness.h"
#include "kit/boatd.h"
#include "kit/client.h"
#include "kit/cluster.h"

using namespace harness;

namespace {

// The boat is online through another node within the sum of what the
// cluster and boatd take: a new JetStream meta leader among the two nodes
// left (some 10 s: nats-server's election timeouts reach 9 s), a connect's JetStream
// request that times out on the way (4 s) while it is chosen, boatd's
// longest back-off between tries (10 s) and its probe's bound (5 s).
constexpr double kOnlineElsewhereS = 10 + 4 + 10 + 5;
// Past this the boat is taken for lost, and the test says how late it was.
constexpr auto kGivenUp = 60s;
// A route dropped by its pings (1 s apart, two missed) and formed again.
constexpr auto kRoutesSettle = 20s;
constexpr auto kCommandsPeriod = 50ms;  // the page's command interval
constexpr int kDrivenBefore = 5;        // commands carried out before the node goes
constexpr double kLatitude = 59.91, kLongitude = 10.75;

const std::string kTopic = kDefaultTopic;
const std::string kStatus = kTopic + kStatusSubtopic;
const std::string kHeartbeat = kTopic + kHeartbeatSubtopic;
const std::string kPosition = kTopic + kPositionSubtopic;
const std::string kPilot = kTopic + kPilotSubtopic;

// The node whose monitoring endpoint lists an MQTT client of this id, or -1.
int node_of(const kit::Cluster& cluster, const std::string& client_id) {
  for (size_t i = 0; i < cluster.nodes.size(); ++i)
    if (kit::connections_of(cluster.nodes[i], client_id) > 0) return static_cast<int>(i);
  return -1;
}

// The boat on the cluster, and a remote's reader of its topics on every node.
struct ClusterBoat {
  std::string dir;
  kit::Cluster cluster;
  kit::Pty gnss;
  kit::Boatd boatd;
  std::vector<std::unique_ptr<kit::Client>> readers;

  explicit ClusterBoat(const std::string& name)
      : dir(kit::scratch_dir(name)), cluster(kit::make_cluster(dir + "/cluster")), gnss(kit::open_pty(dir)) {
    kit::start_cluster(cluster);
    kit::write_cluster_settings(dir, cluster);
    boatd = kit::start_boatd(boatd_e2e(), dir);
    for (size_t i = 0; i < cluster.nodes.size(); ++i) readers.push_back(reader(i));
  }
  ~ClusterBoat() {
    readers.clear();
    if (boatd.pid > 0) kit::stop_boatd(boatd, SIGKILL);
    kit::stop_cluster(cluster);
    kit::close_pty(gnss);
  }
  std::unique_ptr<kit::Client> reader(size_t node) {
    return std::make_unique<kit::Client>(
        kit::remote_login(cluster, node),
        kit::ClientOptions{.topics = {kStatus, kHeartbeat, kPosition, kPilot}, .qos = 0, .answer = cluster.allowance});
  }
  std::unique_ptr<kit::Client> remote(size_t node) {
    return std::make_unique<kit::Client>(kit::remote_login(cluster, node), kit::ClientOptions{.topics = {kTopic}, .answer = cluster.allowance});
  }
  int node() const { return node_of(cluster, kDefaultClientId); }
  size_t drive_count(int mode, int val) const { return count_of(boatd.out(), kit::driven_line(mode, val)); }
  // The motor stopped one window after the last command, and stayed stopped.
  void expect_stopped_in_window() const {
    kit::DriveAfterCommand drive;
    ASSERT_TRUE(kit::wait_for([&] {
      drive = kit::drive_after_last_command(kit::parse_trace(boatd.trace()), kLeftPin2, 1, kLeftPwmPin);
      return drive.zero_written;
    }));
    EXPECT_TRUE(kit::is_one_window(drive.driven_ticks)) << drive.driven_ticks << " ticks";
    EXPECT_TRUE(drive.only_zero_after);
  }
};

// Messages on topic that came after ns.
std::vector<kit::Message> since(kit::Client& client, const std::string& topic, int64_t ns) {
  std::vector<kit::Message> found;
  for (auto& message : client.received())
    if (message.topic == topic && message.at_ns >= ns) found.push_back(message);
  return found;
}

// Each node's count of routes as given, -1 for a node not asked (a dead one).
bool routes_are(const kit::Cluster& cluster, const std::vector<int>& counts) {
  for (size_t i = 0; i < cluster.nodes.size(); ++i)
    if (counts[i] >= 0 && kit::route_count(cluster.nodes[i]) != counts[i]) return false;
  return true;
}

// A node other than the ones given.
size_t other_than(const kit::Cluster& cluster, std::vector<size_t> not_these) {
  for (size_t i = 0; i < cluster.nodes.size(); ++i)
    if (std::find(not_these.begin(), not_these.end(), i) == not_these.end()) return i;
  throw std::runtime_error("no such node");
}

// The retained messages on topics a reader that comes now is handed on node.
std::map<std::string, std::string> retained_on(ClusterBoat& boat, size_t node, const std::vector<std::string>& topics) {
  auto fresh = boat.reader(node);
  std::map<std::string, std::string> retained;
  kit::wait_for(
      [&] {
        for (const auto& message : fresh->received())
          if (message.retained) retained[message.topic] = message.payload;
        return retained.size() >= topics.size() && retained[kStatus] == "online";
      },
      kGivenUp);
  return retained;
}

// The boat came online on another node than dead within the bound (its
// "online" seen on every live node), and a command through a third drives it.
// Returns the node it is on now.
size_t expect_online_elsewhere(ClusterBoat& boat, size_t dead, int64_t from, int val) {
  std::vector<size_t> live;
  for (size_t i = 0; i < boat.cluster.nodes.size(); ++i)
    if (i != dead) live.push_back(i);
  // Its heartbeat, believed over the retained status, shows it online.
  for (size_t i : live) {
    int64_t at = 0;
    EXPECT_TRUE(kit::wait_for(
        [&] {
          auto beats = since(*boat.readers[i], kHeartbeat, from);
          if (!beats.empty()) at = beats.front().at_ns;
          return at > 0;
        },
        std::max<std::chrono::milliseconds>(kGivenUp, boat.cluster.allowance)));
    const double seconds = static_cast<double>(at - from) / 1e9;
    // On a busy machine the cluster's elections take longer than their
    // timers: the bound is then the cluster's allowance (three times what it
    // took to form at its start, at least 60 s).
    const double bound = std::max(kOnlineElsewhereS, std::chrono::duration<double>(boat.cluster.allowance).count());
    EXPECT_LE(seconds, bound)
        << "online on " << boat.cluster.nodes[i].name << " only after " << seconds << " s\n"
        << boat.boatd.err() << boat.boatd.out();
  }
  int on = -1;
  EXPECT_TRUE(kit::wait_for([&] { return (on = boat.node()) >= 0 && on != static_cast<int>(dead); }));
  if (on < 0) return dead;
  const size_t third = other_than(boat.cluster, {dead, static_cast<size_t>(on)});
  auto remote = boat.remote(third);
  EXPECT_TRUE(kit::wait_for(
      [&] {
        remote->publish(kit::motor_command(2, val));
        return boat.drive_count(2, val) > 0;
      },
      10s, 100ms))
      << "a command through " << boat.cluster.nodes[third].name << " did not drive it";
  return static_cast<size_t>(on);
}

// Heartbeats on every live node since then; the retained status, position and
// pilot state the same on each, status "online". The nodes hand a retained
// message on to each other a moment apart (the boat's pilot state goes out
// again as its home is taken), so they are read again until they agree.
void expect_the_same_on_every_node(ClusterBoat& boat, size_t dead, int64_t from) {
  const std::vector<std::string> topics{kStatus, kPosition, kPilot};
  std::vector<size_t> live;
  for (size_t i = 0; i < boat.cluster.nodes.size(); ++i)
    if (i != dead) live.push_back(i);
  for (size_t i : live)
    EXPECT_TRUE(kit::wait_for([&] { return !since(*boat.readers[i], kHeartbeat, from).empty(); }))
        << "no heartbeat on " << boat.cluster.nodes[i].name;
  std::vector<std::map<std::string, std::string>> retained;
  kit::wait_for(
      [&] {
        retained.clear();
        for (size_t i : live) retained.push_back(retained_on(boat, i, topics));
        return std::all_of(retained.begin(), retained.end(), [&](const auto& on) { return on == retained.front(); });
      },
      kGivenUp, 500ms);
  for (size_t k = 0; k < live.size(); ++k) {
    const std::string& name = boat.cluster.nodes[live[k]].name;
    EXPECT_EQ(retained[k][kStatus], "online") << name;
    for (const auto& topic : topics) EXPECT_FALSE(retained[k][topic].empty()) << topic << " on " << name;
    EXPECT_EQ(retained[k], retained.front()) << name;
  }
}

}  // namespace

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kit::have_nats_server()) GTEST_SKIP() << "nats-server is not installed";
  }
};

TEST_F(ClusterTest, TheClusterFormsAndANodeKilledOrCutOffLeavesAndRejoins) {
  std::string dir = kit::scratch_dir("cluster_kit");
  kit::Cluster cluster = kit::make_cluster(dir);
  kit::start_cluster(cluster);
  for (const auto& node : cluster.nodes) EXPECT_EQ(kit::route_count(node), 2) << node.name;

  // The routes alone: what the nodes' JetStream makes of a death (a boat's
  // retained messages on the two left, how long its elections take) is the
  // boat's tests' below, and it can take a busy machine a minute and more.
  kit::kill_node(cluster, 1);
  EXPECT_TRUE(kit::wait_for([&] { return routes_are(cluster, {1, -1, 1}); }, kRoutesSettle))
      << "the two left route to each other alone";
  kit::start_node(cluster, 1);
  EXPECT_TRUE(kit::wait_for([&] { return routes_are(cluster, {2, 2, 2}); }, kRoutesSettle))
      << "the node back routes to both again";

  if (!kit::can_partition()) {
    kit::stop_cluster(cluster);
    GTEST_SKIP() << "cutting a node off takes root and nftables";
  }
  kit::partition_node(cluster, 2);
  EXPECT_TRUE(kit::wait_for(
      [&] {
        return kit::route_count(cluster.nodes[2]) == 0 && kit::route_count(cluster.nodes[0]) == 1 &&
               kit::route_count(cluster.nodes[1]) == 1;
      },
      kRoutesSettle));
  kit::heal_partition(cluster);
  EXPECT_TRUE(kit::wait_for([&] { return routes_are(cluster, {2, 2, 2}); }, kRoutesSettle));
  kit::stop_cluster(cluster);
}

TEST_F(ClusterTest, TheBoatsNodeKilledWhileItIsDrivenItGoesOnThroughAnotherThenAgain) {
  ClusterBoat boat("cluster_kill");
  ASSERT_TRUE(kit::wait_commands_taken(boat.boatd)) << boat.boatd.err();
  write_pty(boat.gnss, kit::good_fix_sentences(kLatitude, kLongitude));
  for (auto& reader : boat.readers)
    ASSERT_TRUE(kit::wait_for([&] {
      return !since(*reader, kPosition, 0).empty() && !since(*reader, kPilot, 0).empty();
    })) << boat.boatd.out();
  int on = -1;
  ASSERT_TRUE(kit::wait_for([&] { return (on = boat.node()) >= 0; }));
  const size_t first = static_cast<size_t>(on);

  // Driven through another node, as a page on it holds a control.
  auto page = boat.remote(other_than(boat.cluster, {first}));
  int64_t killed_at = 0;
  {
    kit::CommandStream stream(*page, kit::motor_command(1, 60), kCommandsPeriod);
    ASSERT_TRUE(kit::wait_for([&] { return boat.drive_count(1, 60) >= kDrivenBefore; }));
    killed_at = kit::now_ns();
    kit::kill_node(boat.cluster, first);
  }
  boat.expect_stopped_in_window();
  const size_t second = expect_online_elsewhere(boat, first, killed_at, 40);
  ASSERT_NE(second, first);
  expect_the_same_on_every_node(boat, first, killed_at);

  // The node back, then the one the boat is on now killed.
  kit::start_node(boat.cluster, first);
  ASSERT_TRUE(kit::wait_for([&] { return routes_are(boat.cluster, {2, 2, 2}); }, kRoutesSettle));
  boat.readers[first] = boat.reader(first);
  killed_at = kit::now_ns();
  kit::kill_node(boat.cluster, second);
  const size_t third = expect_online_elsewhere(boat, second, killed_at, 45);
  EXPECT_NE(third, second);
  expect_the_same_on_every_node(boat, second, killed_at);
  EXPECT_TRUE(kit::running(boat.boatd));
}

TEST_F(ClusterTest, TheBoatsNodeCutOffStopsTheMotorAndCommandsDriveAgainOnceHealed) {
  if (!kit::can_partition()) GTEST_SKIP() << "cutting a node off takes root and nftables";
  ClusterBoat boat("cluster_partition");
  ASSERT_TRUE(kit::wait_commands_taken(boat.boatd)) << boat.boatd.err();
  int on = -1;
  ASSERT_TRUE(kit::wait_for([&] { return (on = boat.node()) >= 0; }));
  const size_t cut = static_cast<size_t>(on);
  const size_t other = other_than(boat.cluster, {cut});
  auto page = boat.remote(other);
  {
    kit::CommandStream stream(*page, kit::motor_command(1, 60), kCommandsPeriod);
    ASSERT_TRUE(kit::wait_for([&] { return boat.drive_count(1, 60) >= kDrivenBefore; }));
    kit::partition_node(boat.cluster, cut);
    // The commands from the other side no longer reach it: the motor stops one window after the last.
    boat.expect_stopped_in_window();
  }
  EXPECT_TRUE(kit::running(boat.boatd));
  kit::heal_partition(boat.cluster);
  ASSERT_TRUE(kit::wait_for([&] { return routes_are(boat.cluster, {2, 2, 2}); }, kRoutesSettle));
  const int64_t healed_at = kit::now_ns();
  EXPECT_TRUE(kit::wait_for(
      [&] {
        page->publish(kit::motor_command(2, 35));
        return boat.drive_count(2, 35) > 0;
      },
      10s, 100ms));
  EXPECT_TRUE(kit::wait_for([&] { return !since(*boat.readers[other], kHeartbeat, healed_at).empty(); }));
}
