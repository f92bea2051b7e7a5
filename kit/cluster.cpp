// A nats-server cluster on loopback: its configuration, its nodes' lives, a partition.
#include "cluster.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>

#include "client.h"
#include "process.h"

namespace kit {

namespace {

// How long a node may take to listen, and to end after SIGTERM.
constexpr auto kNodeStart = 15s;
constexpr auto kNodeStop = 10s;
// A route that has gone silent is dropped after kPingMax pings kPingInterval
// apart unanswered: a partition or a node's death is seen in seconds, not the
// default's minutes.
constexpr const char* kPingInterval = "1s";
constexpr int kPingMax = 2;
// Nodes' own users get ids above every real one, one per cluster port, so no
// two clusters of concurrent tests share one.
constexpr unsigned kNodeUidBase = 200000;
// The conntrack mark of a cut-off node's route connections.
constexpr const char* kPartitionMark = "0x626f6174";
constexpr int kPasswordBytes = 12;
constexpr auto kMonitorAnswer = 2s;
constexpr auto kFormedPoll = 200ms;
// The first forming has nothing measured to go by: a bound far above the 3 s
// it takes on an idle machine. Later waits go by what it took.
constexpr auto kFirstForming = 120s;
constexpr auto kSettleAtLeast = 60s;
constexpr int kSettleTimesForming = 3;
constexpr const char* kFormedSubtopic = "/kit/formed";

std::string random_password() {
  std::random_device device;
  std::string text;
  char hex[3];
  for (int i = 0; i < kPasswordBytes; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(device() & 0xff));
    text += hex;
  }
  return text;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// The boat's permissions and the remote's, as the shipped ACL gives them:
// under the root for both; "$MQTT.sub.>" is where the node delivers a QoS 1
// subscription's messages to its MQTT client.
std::string users_block(const Cluster& cluster) {
  const std::string any = quoted(cluster.topic_root + ".>");
  const std::string sub = "subscribe: [" + any + ", \"$MQTT.sub.>\"]";
  return "authorization {\n  users [\n"
         "    { user: " +
         quoted(cluster.boat_user) + ", password: " + quoted(cluster.boat_password) + ", permissions: { publish: [" +
         any + "], " + sub + " } }\n    { user: " + quoted(cluster.remote_user) +
         ", password: " + quoted(cluster.remote_password) + ", permissions: { publish: [" + any + "], " + sub +
         " } }\n  ]\n}\n";
}

std::string node_config(const Cluster& cluster, const ClusterNode& node) {
  std::string routes;
  for (const auto& other : cluster.nodes)
    routes += (routes.empty() ? "" : ", ") + quoted("nats-route://127.0.0.1:" + std::to_string(other.cluster_port));
  return "server_name: " + quoted(node.name) + "\nlisten: \"127.0.0.1:" + std::to_string(node.client_port) +
         "\"\nhttp: \"127.0.0.1:" + std::to_string(node.monitor_port) + "\"\nping_interval: " + quoted(kPingInterval) +
         "\nping_max: " + std::to_string(kPingMax) + "\njetstream { store_dir: " + quoted(node.mqtt.dir + "/store") +
         " }\ncluster {\n  name: \"boats\"\n  listen: \"127.0.0.1:" + std::to_string(node.cluster_port) +
         "\"\n  routes: [" + routes + "]\n}\nmqtt { listen: \"127.0.0.1:" + std::to_string(node.mqtt.port) +
         "\" }\nwebsocket { listen: \"127.0.0.1:" + std::to_string(node.websocket_port) + "\", no_tls: true }\n" +
         users_block(cluster);
}

// The body of an HTTP GET of path on 127.0.0.1:port, "" when it does not answer.
std::string http_get(int port, const std::string& path) {
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{std::chrono::duration_cast<std::chrono::seconds>(kMonitorAnswer).count(), 0};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(sock, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      for (ssize_t n; (n = read(sock, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(n));
    }
  }
  close(sock);
  size_t body = answer.find("\r\n\r\n");
  return body == std::string::npos ? "" : answer.substr(body + 4);
}

bool alive(const ClusterNode& node) { return node.mqtt.pid > 0 && !exited(node.mqtt.pid); }

std::string logs_of(const Cluster& cluster) {
  std::string text;
  for (const auto& node : cluster.nodes)
    text += "--- " + node.name + ":\n" + read_tail(node.mqtt.dir + "/broker.log", 3000);
  return text;
}

void spawn_node(ClusterNode& node) {
  std::vector<std::string> argv;
  if (geteuid() == 0) {
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(node.mqtt.dir, error))
      chown(entry.path().c_str(), node.uid, node.uid);
    chown(node.mqtt.dir.c_str(), node.uid, node.uid);
    // Its way in through the scratch directories above it.
    namespace fs = std::filesystem;
    const fs::path top = fs::temp_directory_path();
    for (fs::path up = fs::path(node.mqtt.dir).parent_path(); up.has_relative_path() && up != top;
         up = up.parent_path())
      fs::permissions(up, fs::perms::others_exec, fs::perm_options::add, error);
    // The new user clears the parent-death signal spawn set: kept across it.
    argv = {"setpriv",
            "--reuid=" + std::to_string(node.uid),
            "--regid=" + std::to_string(node.uid),
            "--clear-groups",
            "--pdeathsig",
            "keep",
            "--"};
  }
  argv.insert(argv.end(), {"nats-server", "-c", node.mqtt.dir + "/nats.conf"});
  node.mqtt.pid =
      spawn(argv, node.mqtt.dir, environment_with({}), node.mqtt.dir + "/broker.log", node.mqtt.dir + "/broker.log");
}

void wait_node_listening(const Cluster& cluster, const ClusterNode& node) {
  if (!wait_for([&] { return !alive(node) || (can_connect(node.mqtt.port) && can_connect(node.monitor_port)); },
                kNodeStart) ||
      !alive(node))
    throw std::runtime_error("nats-server " + node.name + " did not start:\n" + logs_of(cluster));
}

void run_nft(const std::string& script) {
  std::string file = std::filesystem::temp_directory_path() / ("boatd-kit-nft-" + std::to_string(getpid()));
  write_file(file, script);
  int rc = std::system(("nft -f " + file).c_str());
  std::filesystem::remove(file);
  if (rc != 0) throw std::runtime_error("nft failed: " + script);
}

std::string nft_table(const ClusterNode& node) { return "boatd_kit_" + std::to_string(node.cluster_port); }

}  // namespace

bool have_nats_server() {
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/usr/local/bin/", "/usr/local/sbin/"})
    if (access((std::string(dir) + "nats-server").c_str(), X_OK) == 0) return true;
  return false;
}

Cluster make_cluster(const std::string& dir, int nodes) {
  Cluster cluster;
  cluster.dir = std::filesystem::absolute(dir).string();  // each node runs in its own directory
  cluster.boat_password = random_password();
  cluster.remote_password = random_password();
  for (int i = 0; i < nodes; ++i) {
    ClusterNode node;
    node.name = "node" + std::to_string(i + 1);
    node.mqtt = make_broker(fresh_dir(cluster.dir, node.name), cluster.boat_user, cluster.boat_password);
    node.client_port = free_port();
    node.cluster_port = free_port();
    node.websocket_port = free_port();
    node.monitor_port = free_port();
    node.uid = kNodeUidBase + static_cast<unsigned>(node.cluster_port);
    cluster.nodes.push_back(node);
  }
  for (const auto& node : cluster.nodes) write_file(node.mqtt.dir + "/nats.conf", node_config(cluster, node));
  return cluster;
}

void start_cluster(Cluster& cluster) {
  // All at once: a node's JetStream waits for the others' routes.
  for (auto& node : cluster.nodes) spawn_node(node);
  for (const auto& node : cluster.nodes) wait_node_listening(cluster, node);
  const int64_t started = now_ns();
  if (!wait_formed(cluster, kFirstForming))
    throw std::runtime_error("the cluster did not form:\n" + logs_of(cluster));
  const auto took = std::chrono::milliseconds((now_ns() - started) / 1'000'000);
  cluster.allowance = std::max<std::chrono::milliseconds>(kSettleAtLeast, kSettleTimesForming * took);
}

void start_node(Cluster& cluster, size_t i) {
  spawn_node(cluster.nodes.at(i));
  wait_node_listening(cluster, cluster.nodes[i]);
}

void kill_node(Cluster& cluster, size_t i) {
  Broker& node = cluster.nodes.at(i).mqtt;
  if (node.pid <= 0) return;
  stop_process(node.pid, SIGKILL, kNodeStop);
  node.pid = -1;
}

void stop_cluster(Cluster& cluster) {
  heal_partition(cluster);
  for (auto& node : cluster.nodes)
    if (node.mqtt.pid > 0) kill(node.mqtt.pid, SIGTERM);
  for (auto& node : cluster.nodes) {
    if (node.mqtt.pid > 0) stop_process(node.mqtt.pid, 0, kNodeStop);
    node.mqtt.pid = -1;
  }
}

int route_count(const ClusterNode& node) {
  std::string body = http_get(node.monitor_port, "/routez");
  size_t at = body.find("\"num_routes\":");
  if (at == std::string::npos) return -1;
  return std::atoi(body.c_str() + at + 13);
}

std::string read_connz(const ClusterNode& node) { return http_get(node.monitor_port, "/connz?limit=100000"); }

int connections_of(const ClusterNode& node, const std::string& client_id) {
  const std::string body = read_connz(node);
  int count = 0;
  const std::string field = "\"mqtt_client\": \"" + client_id + "\"";
  for (size_t at = body.find(field); at != std::string::npos; at = body.find(field, at + 1)) ++count;
  return count;
}

bool wait_formed(const Cluster& cluster, std::chrono::milliseconds timeout) {
  if (timeout == std::chrono::milliseconds{}) timeout = cluster.allowance;
  const int64_t deadline = now_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
  auto left = [&] { return std::chrono::milliseconds(std::max<int64_t>(0, (deadline - now_ns()) / 1'000'000)); };
  std::vector<const ClusterNode*> live;
  for (const auto& node : cluster.nodes)
    if (alive(node)) live.push_back(&node);
  if (live.empty()) return false;
  const int others = static_cast<int>(live.size()) - 1;
  if (!wait_for(
          [&] {
            for (const auto* node : live)
              if (route_count(*node) != others) return false;
            return true;
          },
          left(), kFormedPoll))
    return false;
  // Retained messages live in a JetStream stream the nodes share: one read
  // back on every node shows its meta leader chosen and the stream there.
  const std::string topic = cluster.topic_root + kFormedSubtopic;
  const std::string stamp = std::to_string(now_ns());
  return wait_for(
      [&] {
        try {
          Client publisher(live.front()->mqtt, ClientOptions{.topics = {}, .qos = 1, .answer = cluster.allowance});
          publisher.publish(stamp, topic, 1, true);
          if (!publisher.wait_acknowledged(kMonitorAnswer)) return false;
          for (const auto* node : live) {
            Client reader(node->mqtt, ClientOptions{.topics = {topic}, .qos = 1, .answer = cluster.allowance});
            if (!wait_for(
                    [&] {
                      auto got = reader.messages();
                      return !got.empty() && got.back() == stamp;
                    },
                    kMonitorAnswer))
              return false;
          }
          return true;
        } catch (const std::runtime_error&) {
          return false;  // a node not yet taking MQTT clients
        }
      },
      left(), kFormedPoll);
}

bool can_partition() { return geteuid() == 0 && access("/usr/sbin/nft", X_OK) == 0; }

void partition_node(Cluster& cluster, size_t i) {
  if (cluster.partitioned >= 0) throw std::runtime_error("one partition at a time");
  const ClusterNode& node = cluster.nodes.at(i);
  std::string others;
  for (const auto& other : cluster.nodes)
    if (other.cluster_port != node.cluster_port)
      others += (others.empty() ? "" : ", ") + std::to_string(other.cluster_port);
  const std::string own = std::to_string(node.cluster_port), uid = std::to_string(node.uid);
  // Its routes to the others, either way: its own packets to their route
  // ports mark their connection, whose every packet is then refused, the
  // others' answers too; and every packet to or from its own route port.
  // Refused with a reset, not dropped: a route whose packets vanish while
  // JetStream keeps writing to it is never pinged (each side has sent within
  // the ping interval), and the node would see it for many minutes. The
  // resets themselves pass, or each side's reset would be refused in turn.
  run_nft("table inet " + nft_table(node) + " {\n  chain out {\n    type filter hook output priority 0;\n" +
          "    tcp flags & rst == rst accept\n    meta skuid " + uid + " tcp dport { " + others + " } ct mark set " +
          kPartitionMark + "\n    ct mark " + kPartitionMark + " reject with tcp reset\n    tcp dport " + own +
          " reject with tcp reset\n    tcp sport " + own + " reject with tcp reset\n  }\n}\n");
  cluster.partitioned = static_cast<int>(i);
}

void heal_partition(Cluster& cluster) {
  if (cluster.partitioned < 0) return;
  run_nft("delete table inet " + nft_table(cluster.nodes.at(static_cast<size_t>(cluster.partitioned))) + "\n");
  cluster.partitioned = -1;
}

Broker remote_login(const Cluster& cluster, size_t i) {
  Broker broker = cluster.nodes.at(i).mqtt;
  broker.username = cluster.remote_user;
  broker.password = cluster.remote_password;
  return broker;
}

std::string broker_list(const Cluster& cluster) {
  std::string list;
  for (const auto& node : cluster.nodes)
    list += (list.empty() ? "" : ",") + ("127.0.0.1:" + std::to_string(node.mqtt.port));
  return list;
}

void write_cluster_settings(const std::string& dir, const Cluster& cluster, const std::string& extra) {
  write_file(dir + "/boatd.conf",
             "[broker]\nhost = " + broker_list(cluster) + "\nusername = " + cluster.boat_user +
                 "\npassword = " + cluster.boat_password + "\n" + extra,
             0600);
}

}  // namespace kit
