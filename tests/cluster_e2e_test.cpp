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

// The boat is online through another node this long after its node died:
// boatd tries again 1 s after a link is lost, and the next broker of its list
// answers at once.
constexpr auto kOnlineElsewhere = 5s;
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
        kit::ClientOptions{.topics = {kStatus, kHeartbeat, kPosition, kPilot}, .qos = 1});
  }
  std::unique_ptr<kit::Client> remote(size_t node) {
    return std::make_unique<kit::Client>(kit::remote_login(cluster, node), kit::ClientOptions{.topics = {kTopic}});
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

bool online_since(kit::Client& client, int64_t ns) {
  auto status = since(client, kStatus, ns);
  return std::any_of(status.begin(), status.end(), [](const kit::Message& m) { return m.payload == "online"; });
}

// A node other than the ones given.
size_t other_than(const kit::Cluster& cluster, std::vector<size_t> not_these) {
  for (size_t i = 0; i < cluster.nodes.size(); ++i)
    if (std::find(not_these.begin(), not_these.end(), i) == not_these.end()) return i;
  throw std::runtime_error("no such node");
}

// The retained messages a reader that comes now is handed on node.
std::map<std::string, std::string> retained_on(ClusterBoat& boat, size_t node) {
  auto fresh = boat.reader(node);
  std::map<std::string, std::string> retained;
  kit::wait_for([&] {
    for (const auto& message : fresh->received())
      if (message.retained) retained[message.topic] = message.payload;
    return retained.size() >= 4;
  });
  return retained;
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

  kit::kill_node(cluster, 1);
  EXPECT_TRUE(kit::wait_formed(cluster)) << "two nodes of three take retained messages";
  kit::start_node(cluster, 1);
  EXPECT_TRUE(kit::wait_formed(cluster));

  kit::partition_node(cluster, 2);
  EXPECT_TRUE(kit::wait_for(
      [&] {
        return kit::route_count(cluster.nodes[2]) == 0 && kit::route_count(cluster.nodes[0]) == 1 &&
               kit::route_count(cluster.nodes[1]) == 1;
      },
      kRoutesSettle));
  kit::heal_partition(cluster);
  EXPECT_TRUE(kit::wait_formed(cluster, kRoutesSettle));
  kit::stop_cluster(cluster);
}
