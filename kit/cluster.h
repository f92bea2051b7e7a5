// A cluster of nats-server nodes on loopback for the tests and the benchmarks:
// each node an MQTT listener, a WebSocket listener, its routes to the others
// and JetStream (where its MQTT sessions and retained messages live), with a
// user for the boat and one for the remote, their passwords made per run. A
// node killed and started again; a node cut off from the others' routes.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "broker.h"

namespace kit {

// One node. mqtt is the node as a boat logs in to it: its MQTT port, its
// process, its directory (nats.conf, broker.log, its JetStream store).
struct ClusterNode {
  std::string name;
  Broker mqtt;
  int client_port = 0, cluster_port = 0, websocket_port = 0, monitor_port = 0;
  // Run as root, each node runs as a user of its own (none in /etc/passwd),
  // so nftables tells its route connections from the others'.
  unsigned uid = 0;
};

struct Cluster {
  std::string dir;
  // The topics both users may use, under one first level, as the boat's ACL has them.
  std::string topic_root = "controlship";
  std::string boat_user = "boat", boat_password;
  std::string remote_user = "remote", remote_password;
  std::vector<ClusterNode> nodes;
  int partitioned = -1;  // the node cut off, or -1
  // What the cluster may take to settle after a node leaves or comes back
  // (its JetStream leaders chosen again: the same elections as at its start):
  // three times what its first forming took, at least 60 s.
  std::chrono::milliseconds allowance = std::chrono::seconds(60);
};

// True when nats-server is installed (the arm64 suite runs without it).
bool have_nats_server();
// Ports, names and passwords for nodes nodes under dir; nothing started.
Cluster make_cluster(const std::string& dir, int nodes = 3);
// Starts every node, then waits until the cluster has formed (wait_formed);
// throws when it does not within its bound, with the nodes' logs.
void start_cluster(Cluster& cluster);
// Starts node i again (its store kept) and waits until it listens; wait_formed
// tells when it has joined.
void start_node(Cluster& cluster, size_t i);
void kill_node(Cluster& cluster, size_t i);  // SIGKILL
// Heals a partition, then stops every node (SIGTERM).
void stop_cluster(Cluster& cluster);
// Each live node routes to every other live one, and a retained message
// published on one is read back on every live node: what a boat needs of it.
// Within timeout, or the cluster's allowance when none is given.
bool wait_formed(const Cluster& cluster, std::chrono::milliseconds timeout = {});
// True when partition_node can work here: root, and nftables installed.
bool can_partition();
// Refuses every packet of node i's routes, either way, with a reset
// (nftables, as root): its clients still reach it, it no longer reaches the others.
void partition_node(Cluster& cluster, size_t i);
void heal_partition(Cluster& cluster);
// The node as the remote page logs in to it.
Broker remote_login(const Cluster& cluster, size_t i);
// "127.0.0.1:P1,127.0.0.1:P2,...", the nodes' MQTT listeners for a boat's settings.
std::string broker_list(const Cluster& cluster);
// Routes node i has now, from its monitoring endpoint; -1 when it does not answer.
int route_count(const ClusterNode& node);
// The node's /connz (every connection, MQTT clients with their ids).
std::string read_connz(const ClusterNode& node);
// MQTT connections on the node with this client id, from its monitoring endpoint.
int connections_of(const ClusterNode& node, const std::string& client_id);
// The boat's settings for the cluster: [broker] with the list and the boat's login, extra after it.
void write_cluster_settings(const std::string& dir, const Cluster& cluster, const std::string& extra = "");

}  // namespace kit
