// Many boats, or many phones, in one process, each its own MQTT client, for
// the fleet benchmark on a broker cluster. A boat speaks as boatd does: its
// retained "online" on TOPIC/status once its command subscription is taken,
// with its "offline" will; a heartbeat and a retained position once a second;
// every command on its topic counted, and one meant for another boat told
// apart by its sequence number. A phone sends a motor command to its boat at
// the page's rate. Both go to the next broker of their list 1 s after a link
// is lost or refused, as boatd and the page do.
//
//   fleet_standin boats --brokers H:P,H:P,... --first N --count N [--skip-every N --skip-below N] --user U --password P
//   --out FILE fleet_standin phones --brokers ... --boats LIST --per-boat N --commands N --phase N --user U --password
//   P --out FILE
//
// Runs until SIGTERM or SIGINT (phones: until each has sent its commands),
// then writes one line per client to FILE: a boat's number, commands taken
// in each phase, commands meant for another boat, connects, the broker it is on; a phone's
// number and commands sent.
#include <mosquitto.h>
#include <poll.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int64_t kNsPerMs = 1'000'000;
constexpr int64_t kNsPerS = 1'000'000'000;
constexpr int64_t kRetryNs = kNsPerS;                  // boatd's first try after a loss
constexpr int64_t kBeatNs = kNsPerS;                   // heartbeat and position
constexpr int64_t kCommandIntervalNs = 50 * kNsPerMs;  // the page's command interval
constexpr int kKeepaliveS = 10;
// A connect not online within this is given up for the next broker, as boatd's probe is.
constexpr int64_t kConnectBoundNs = 5 * kNsPerS;
constexpr int kPollMs = 10;
constexpr int kThreads = 4;  // each services a slice of the clients
constexpr int kStatusQos = 1;
// A command's sequence number: ((phase × boats + boat) × phones per boat + phone) × this + n.
constexpr long long kCommandsPerPhone = 100000;
constexpr long long kMaxBoats = 10000;
constexpr long long kMaxPhonesPerBoat = 100;
constexpr int kPhases = 3;  // steady, a node killed, steady again
constexpr const char* kTopicRoot = "controlship/fleet/";

std::atomic<bool> gStop{false};

int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * kNsPerS + t.tv_nsec;
}

struct Address {
  std::string host;
  int port = 0;
};

std::vector<Address> parse_brokers(const std::string& text) {
  std::vector<Address> list;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    size_t colon = item.rfind(':');
    if (colon == std::string::npos) throw std::runtime_error("broker without a port: " + item);
    list.push_back({item.substr(0, colon), std::atoi(item.c_str() + colon + 1)});
  }
  if (list.empty()) throw std::runtime_error("no brokers");
  return list;
}

std::string boat_topic(long long boat) { return kTopicRoot + std::to_string(boat); }

long long phase_of_seq(long long seq) { return seq / kCommandsPerPhone / kMaxPhonesPerBoat / kMaxBoats; }
long long boat_of_seq(long long seq) { return seq / kCommandsPerPhone / kMaxPhonesPerBoat % kMaxBoats; }

// One client: a boat or a phone.
struct Peer {
  mosquitto* client = nullptr;
  long long number = 0;  // the boat's number, or the phone's
  long long boat = 0;    // a phone's boat
  size_t broker = 0;     // index in the list, the one tried or on now
  bool connected = false, online = false;
  int64_t next_try = 0, next_beat = 0, tried_at = 0;
  long long commands[3] = {0, 0, 0}, foreign = 0, connects = 0, beats = 0;
  long long sent = 0, to_send = 0, seq_base = 0;
  bool phone = false;
};

struct Options {
  std::vector<Address> brokers;
  std::string user, password, out;
  bool phones = false;
  long long first = 0, count = 0;
  std::vector<long long> boats;  // phones: the boats commanded
  long long per_boat = 1, commands = 0, phase = 0;
  long long skip_every = 0, skip_below = 0;  // boats: numbers left to real boats
};

Options gOptions;

void lost(Peer& peer) {
  peer.connected = peer.online = false;
  peer.broker = (peer.broker + 1) % gOptions.brokers.size();
  peer.next_try = now_ns() + kRetryNs;
}

void on_connect(mosquitto* client, void* self, int rc) {
  auto& peer = *static_cast<Peer*>(self);
  if (rc != 0) return;  // the disconnect that follows moves it on
  peer.connected = true;
  ++peer.connects;
  if (!peer.phone) mosquitto_subscribe(client, nullptr, boat_topic(peer.number).c_str(), 0);
}

void on_subscribe(mosquitto* client, void* self, int, int, const int*) {
  auto& peer = *static_cast<Peer*>(self);
  const std::string status = boat_topic(peer.number) + "/status";
  mosquitto_publish(client, nullptr, status.c_str(), 6, "online", kStatusQos, true);
  peer.online = true;
}

void on_disconnect(mosquitto*, void* self, int) {
  auto& peer = *static_cast<Peer*>(self);
  if (peer.connected) lost(peer);
}

void on_message(mosquitto*, void* self, const mosquitto_message* message) {
  auto& peer = *static_cast<Peer*>(self);
  std::string text(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
  size_t at = text.find("\"seq\":");
  if (at == std::string::npos) return;  // not a command of the benchmark's phones
  const long long seq = std::atoll(text.c_str() + at + 6);
  ++peer.commands[phase_of_seq(seq) % kPhases];
  if (boat_of_seq(seq) != peer.number) ++peer.foreign;
}

void try_connect(Peer& peer) {
  const Address& broker = gOptions.brokers[peer.broker];
  int rc = mosquitto_connect(peer.client, broker.host.c_str(), broker.port, kKeepaliveS);
  if (rc != MOSQ_ERR_SUCCESS) {
    lost(peer);
    return;
  }
  peer.next_try = INT64_MAX;  // until the connect's answer or a loss
  peer.tried_at = now_ns();
}

void beat(Peer& peer, int64_t now) {
  const std::string topic = boat_topic(peer.number);
  char text[128];
  int n = std::snprintf(text, sizeof text, "{\"count\":%lld,\"uptime_s\":%.1f,\"left\":0,\"right\":0}", ++peer.beats,
                        static_cast<double>(now) / kNsPerS);
  mosquitto_publish(peer.client, nullptr, (topic + "/heartbeat").c_str(), n, text, 0, false);
  n = std::snprintf(text, sizeof text, "{\"lat\":59.9%04lld,\"lon\":10.7%04lld,\"source\":\"standin\"}",
                    peer.number % 10000, peer.beats % 10000);
  mosquitto_publish(peer.client, nullptr, (topic + "/position").c_str(), n, text, 0, true);
}

void command(Peer& peer) {
  char text[192];
  const long long seq = peer.seq_base + peer.sent;
  int n = std::snprintf(text, sizeof text,
                        "{\"head\":{\"message_type\":3,\"seq\":%lld},\"body\":{\"pwm_ctrl_req\":{\"data\":[{\"mode\":1,"
                        "\"val\":%lld}]}}}",
                        seq, 1 + peer.number % 99);
  if (mosquitto_publish(peer.client, nullptr, boat_topic(peer.boat).c_str(), n, text, 0, false) == MOSQ_ERR_SUCCESS)
    ++peer.sent;
}

// Services its peers until the stop (boats) or until each has sent (phones).
void service(std::vector<Peer*> peers) {
  std::vector<pollfd> fds;
  std::vector<Peer*> polled;
  for (;;) {
    const int64_t now = now_ns();
    bool busy = false;
    for (Peer* peer : peers) {
      if (peer->phone && peer->sent >= peer->to_send) continue;
      busy = true;
      if (!peer->connected && now >= peer->next_try) try_connect(*peer);
      const bool up = peer->phone ? peer->connected : peer->online;
      if (!up && peer->next_try == INT64_MAX && now - peer->tried_at > kConnectBoundNs) {
        mosquitto_disconnect(peer->client);
        lost(*peer);
      }
      if (peer->next_beat <= now) {
        if (peer->phone && peer->connected) command(*peer);
        if (!peer->phone && peer->online) beat(*peer, now);
        peer->next_beat += peer->phone ? kCommandIntervalNs : kBeatNs;
        if (peer->next_beat < now) peer->next_beat = now;
      }
    }
    if (gStop.load() || (!busy && gOptions.phones)) break;
    fds.clear();
    polled.clear();
    for (Peer* peer : peers) {
      int fd = mosquitto_socket(peer->client);
      if (fd < 0) continue;
      short events = POLLIN;
      if (mosquitto_want_write(peer->client)) events |= POLLOUT;
      fds.push_back({fd, events, 0});
      polled.push_back(peer);
    }
    poll(fds.data(), fds.size(), kPollMs);
    for (size_t i = 0; i < fds.size(); ++i) {
      Peer& peer = *polled[i];
      int rc = MOSQ_ERR_SUCCESS;
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) rc = mosquitto_loop_read(peer.client, 1);
      if (rc == MOSQ_ERR_SUCCESS && (fds[i].revents & POLLOUT) != 0) rc = mosquitto_loop_write(peer.client, 1);
      if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(peer.client);
      if (rc != MOSQ_ERR_SUCCESS && peer.next_try == INT64_MAX) {
        // The socket is gone (a connect refused, a node killed): the next broker.
        mosquitto_disconnect(peer.client);
        lost(peer);
      }
    }
  }
  // Phones: what is written is sent before they go.
  for (Peer* peer : peers)
    for (int i = 0; i < 10 && mosquitto_want_write(peer->client); ++i) mosquitto_loop_write(peer->client, 1);
}

std::vector<long long> parse_numbers(const std::string& text) {
  std::vector<long long> numbers;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) numbers.push_back(std::atoll(item.c_str()));
  return numbers;
}

Options parse(int argc, char** argv) {
  if (argc < 2) throw std::runtime_error("usage: fleet_standin boats|phones OPTIONS");
  Options options;
  options.phones = std::strcmp(argv[1], "phones") == 0;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string name = argv[i], value = argv[i + 1];
    if (name == "--brokers")
      options.brokers = parse_brokers(value);
    else if (name == "--user")
      options.user = value;
    else if (name == "--password")
      options.password = value;
    else if (name == "--out")
      options.out = value;
    else if (name == "--first")
      options.first = std::atoll(value.c_str());
    else if (name == "--count")
      options.count = std::atoll(value.c_str());
    else if (name == "--boats")
      options.boats = parse_numbers(value);
    else if (name == "--per-boat")
      options.per_boat = std::atoll(value.c_str());
    else if (name == "--commands")
      options.commands = std::atoll(value.c_str());
    else if (name == "--phase")
      options.phase = std::atoll(value.c_str());
    else if (name == "--skip-every")
      options.skip_every = std::atoll(value.c_str());
    else if (name == "--skip-below")
      options.skip_below = std::atoll(value.c_str());
    else
      throw std::runtime_error("unknown option " + name);
  }
  if (options.brokers.empty() || options.out.empty()) throw std::runtime_error("--brokers and --out are needed");
  if (options.per_boat > kMaxPhonesPerBoat || options.commands > kCommandsPerPhone)
    throw std::runtime_error("too many phones or commands");
  return options;
}

}  // namespace

int main(int argc, char** argv) try {
  gOptions = parse(argc, argv);
  signal(SIGTERM, [](int) { gStop.store(true); });
  signal(SIGINT, [](int) { gStop.store(true); });
  mosquitto_lib_init();
  std::vector<std::unique_ptr<Peer>> peers;
  const int64_t start = now_ns();
  if (gOptions.phones) {
    long long number = 0;
    for (long long boat : gOptions.boats)
      for (long long p = 0; p < gOptions.per_boat; ++p, ++number) {
        auto peer = std::make_unique<Peer>();
        peer->phone = true;
        peer->number = number;
        peer->boat = boat;
        peer->to_send = gOptions.commands;
        peer->seq_base = ((gOptions.phase * kMaxBoats + boat) * kMaxPhonesPerBoat + p) * kCommandsPerPhone;
        // Spread over the nodes and over the interval.
        peer->broker = static_cast<size_t>(number) % gOptions.brokers.size();
        peer->next_beat = start + kNsPerS + number * kCommandIntervalNs / (gOptions.per_boat * 37 + 1);
        peers.push_back(std::move(peer));
      }
  } else {
    for (long long b = gOptions.first; b < gOptions.first + gOptions.count; ++b) {
      if (gOptions.skip_every > 0 && b % gOptions.skip_every == 0 && b < gOptions.skip_below) continue;
      auto peer = std::make_unique<Peer>();
      peer->number = b;
      peer->broker = static_cast<size_t>(b) % gOptions.brokers.size();
      peer->next_beat = start + (b * kBeatNs / 997) % kBeatNs;
      peers.push_back(std::move(peer));
    }
  }
  for (auto& peer : peers) {
    std::string id =
        (gOptions.phones ? "phone/" + std::to_string(gOptions.phase) + "/" : "standin/") + std::to_string(peer->number);
    peer->client = mosquitto_new(id.c_str(), true, peer.get());
    if (peer->client == nullptr) throw std::runtime_error("mosquitto_new");
    if (!gOptions.user.empty())
      mosquitto_username_pw_set(peer->client, gOptions.user.c_str(), gOptions.password.c_str());
    if (!peer->phone) {
      const std::string status = boat_topic(peer->number) + "/status";
      mosquitto_will_set(peer->client, status.c_str(), 7, "offline", kStatusQos, true);
    }
    mosquitto_connect_callback_set(peer->client, on_connect);
    mosquitto_subscribe_callback_set(peer->client, on_subscribe);
    mosquitto_disconnect_callback_set(peer->client, on_disconnect);
    mosquitto_message_callback_set(peer->client, on_message);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    std::vector<Peer*> slice;
    for (size_t i = static_cast<size_t>(t); i < peers.size(); i += kThreads) slice.push_back(peers[i].get());
    threads.emplace_back(service, slice);
  }
  for (auto& thread : threads) thread.join();
  std::ofstream out(gOptions.out);
  for (auto& peer : peers) {
    if (peer->phone)
      out << "phone\t" << peer->number << "\t" << peer->boat << "\t" << peer->sent << "\n";
    else
      out << "boat\t" << peer->number << "\t" << peer->commands[0] << "\t" << peer->commands[1] << "\t"
          << peer->commands[2] << "\t" << peer->foreign << "\t" << peer->connects << "\t"
          << gOptions.brokers[peer->broker].port << "\n";
    mosquitto_destroy(peer->client);
  }
  mosquitto_lib_cleanup();
  return 0;
} catch (const std::exception& error) {
  std::fprintf(stderr, "fleet_standin: %s\n", error.what());
  return 2;
}
