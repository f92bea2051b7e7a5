// The broker link: one libmosquitto client, the boat's status and address
// beside its topic, and the network loop that keeps the link up.
#include "mqttjson.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <exception>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "board.h"
#include "broker_list.h"

time_t gStart = 0;

namespace {

// The one client; null whenever none exists. Written by main (create,
// destroy) under gMosqLock; publishers read it under gMosqLock.
struct mosquitto* mosq = nullptr;
std::mutex gMosqLock;
// The boat's topic, subscribed for commands and used for every publish; from
// the settings. Written by mqtt_Init under gMosqLock before the threads that
// read it exist, then never.
std::string gTopic = kDefaultTopic;

constexpr const char* kOnline = "online";
constexpr const char* kOffline = "offline";
// QoS 1 for both retained texts: each is published once per connection and is
// the state a remote goes by until the next one, so it must not be lost on the way.
constexpr int kStatusQos = 1;
constexpr int kAddressQos = 1;
// Derived from the command topic once, by mqtt_Init under gMosqLock, before
// the client is shared; read by the callbacks (main) and mqtt_stop (stop thread).
std::string gStatusTopic;
std::string gAddressTopic;
// The remote pages' presence, each on gRemotePrefix + its client id, and
// boatd's own heartbeat, timed by the pilot as it comes back: both are what
// the pilot's link-loss action goes by.
std::string gRemotePrefix;
std::string gRemoteFilter;
std::string gHeartbeatTopic;
// Presence and the heartbeat's echo at QoS 0 and 1: a beat lost is followed
// by the next, the will is one word.
constexpr int kRemoteQos = 1;
constexpr int kEchoQos = 0;
// The last subtopic published on and its whole topic, under gMosqLock: a
// reader publishes on one subtopic for the life of the process.
std::string gSubtopic;
std::string gSubtopicTopic;
// The address text for the address topic (main thread only).
std::string gAddress;
// What to call with the link's news: set by main before the link exists,
// then read on main only.
LinkCallbacks gCallbacks;
// The topics whose failed publish has been said, until one on it goes out
// again (a handful: the topic and its subtopics), and every failure counted;
// under gFailureLock, which is taken last (inside gMosqLock).
std::mutex gFailureLock;
std::vector<std::string> gFailingTopics;
std::atomic<unsigned long long> gPublishFailures{0};
// The brokers of the settings, in their order, the one tried last, and the
// keepalive to connect with; written by mqtt_Init, then main thread only.
std::vector<BrokerAddress> gBrokers;
size_t gBroker = 0;
int gKeepalive = kDefaultKeepaliveSeconds;

// After a failed link the loop tries again after 1 s, doubling up to 10 s.
constexpr unsigned kReconnectDelaySeconds = 1;
constexpr unsigned kReconnectDelayMaxSeconds = 10;
// How long one turn of the network loop waits for the socket at most: the
// probe's deadline is looked at after each turn.
constexpr int kLoopTurnMs = 250;
// Verify the broker's certificate chain (OpenSSL's SSL_VERIFY_PEER).
constexpr int kVerifyPeer = 1;

// Set by mqtt_stop: the loop is not to be run again.
std::atomic<bool> gStopping{false};
// Links in a row that failed before going online (main thread only).
unsigned gLinkFailures = 0;
// The wait before the next connect that a line has announced already, 0 when
// none (main thread only).
unsigned gAnnouncedDelay = 0;
// The message id of the latest SUBSCRIBE (main thread only).
int gSubscribeMid = -1;
// SUBACK's return code for a refused subscription (MQTT 3.1.1, 3.9.3); codes
// above the highest QoS are refusals in MQTT 5 too.
constexpr int kHighestQos = 2;
// How long a probe may take to come back: a round trip on a slow mobile link
// takes a second or two.
constexpr int kProbeWaitSeconds = 5;
// A broker may take a subscription and then deliver nothing on it (an access
// list that lets boatd write its topic but not read it). So each link's
// subscription is proven by a probe of boatd's own on its topic: a JSON text
// without a "head", which a command handler drops as it drops the position
// texts. The link drops every probe itself, also in the quiet period. Each
// probe carries a random token, so that no other client's text passes for
// it: kProbePrefix (board.h), then the token as a JSON string. Main thread
// only: the latest probe's text, and its deadline in monotonic nanoseconds
// (0 while none is awaited).
std::string gProbeText;
long long gProbeDeadlineNs = 0;
// When the last failure reason was printed, monotonic nanoseconds.
std::atomic<long long> gLastReasonNs{0};
// The library's further lines on one failure come within this of its first;
// attempts are at least kReconnectDelaySeconds apart.
constexpr long long kOneAttemptNs = 500'000'000;

long long monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

// The library tells why a connection failed only in its log (an OpenSSL
// error, a host name that does not match, a file it could not load, a packet
// of the broker's it does not understand), in one or more lines: the first
// line of an attempt is printed.
void on_log(struct mosquitto*, void*, int level, const char* text) {
  if (level != MOSQ_LOG_ERR) return;
  long long now = monotonic_ns();
  long long last = gLastReasonNs.load();
  if (last != 0 && now - last < kOneAttemptNs) return;
  gLastReasonNs.store(now);
  // Some of its texts end in a line feed of their own.
  std::string line(text, std::strcspn(text, "\n"));
  std::fprintf(stderr, "boatd: broker link: %s\n", line.c_str());
}

// The wait before trying again after the n-th failure in a row, seconds:
// 1, 2, 4, 8, then 10.
unsigned retry_delay(unsigned failures) {
  unsigned delay = kReconnectDelaySeconds;
  for (unsigned n = 1; n < failures && delay < kReconnectDelayMaxSeconds; ++n) delay *= 2;
  return delay < kReconnectDelayMaxSeconds ? delay : kReconnectDelayMaxSeconds;
}

// TLS as the settings ask: the broker's certificate and host name verified.
bool set_up_tls(struct mosquitto* client, const BrokerSettings& settings) {
  auto or_null = [](const std::string& text) { return text.empty() ? nullptr : text.c_str(); };
  int rc = mosquitto_tls_set(client, or_null(settings.cafile), or_null(settings.capath), or_null(settings.certfile),
                             or_null(settings.keyfile), nullptr);
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(client, kVerifyPeer, nullptr, nullptr);
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(client, false);
  if (rc != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "boatd: TLS set-up failed: %s\n", mosquitto_strerror(rc));
    return false;
  }
  return true;
}

// Set by on_connect, cleared by on_disconnect (both on main); read by mqtt_stop.
std::atomic<bool> gLinkUp{false};

// A run-time publish's result: a failure is counted, and said once for each
// run of failures on its topic. Once the stop has begun the link is closed on
// purpose and says nothing.
int checked(const std::string& topic, int rc) {
  if (gStopping.load()) return rc;
  std::lock_guard lock(gFailureLock);
  auto failing = std::find(gFailingTopics.begin(), gFailingTopics.end(), topic);
  if (rc == MOSQ_ERR_SUCCESS) {
    if (failing != gFailingTopics.end()) gFailingTopics.erase(failing);
    return rc;
  }
  gPublishFailures.fetch_add(1);
  if (failing != gFailingTopics.end()) return rc;
  gFailingTopics.push_back(topic);
  std::fprintf(stderr, "boatd: publish to %s failed: %s\n", topic.c_str(), mosquitto_strerror(rc));
  return rc;
}
// Message id of the orderly stop's "offline", -1 before it is sent; under
// gMosqLock, held from the publish to the store, so its acknowledgement
// cannot be looked at before the id is known.
int gOfflineMid = -1;

int publish_retained(struct mosquitto* client, const std::string& topic, const char* text, int qos,
                     int* mid = nullptr) {
  return mosquitto_publish(client, mid, topic.c_str(), static_cast<int>(std::strlen(text)), text, qos, true);
}

void tell(LinkEvent event) {
  if (gCallbacks.on_event != nullptr) gCallbacks.on_event(event);
}

void on_disconnect(struct mosquitto*, void*, int) {
  gLinkUp.store(false);
  tell(LinkEvent::kLost);
}

// A link that takes no commands gets no "online": "offline" goes out instead
// (a broker that keeps retained messages may still hold an "online" of an
// earlier link), then the link is closed, and the network loop connects
// again after the wait that the caller's line announced.
void close_to_try_again(struct mosquitto* client, unsigned delay) {
  gProbeDeadlineNs = 0;
  gAnnouncedDelay = delay;
  checked(gStatusTopic, publish_retained(client, gStatusTopic, kOffline, kStatusQos));
  mosquitto_disconnect(client);
}

void subscribe_again_later(struct mosquitto* client, const char* why) {
  unsigned delay = retry_delay(++gLinkFailures);
  std::fprintf(stderr, "boatd: subscription to %s %s; trying again in %u s\n", gTopic.c_str(), why, delay);
  close_to_try_again(client, delay);
}

// On main, after each turn of the network loop.
void check_probe(struct mosquitto* client) {
  if (gProbeDeadlineNs == 0 || monotonic_ns() < gProbeDeadlineNs) return;
  unsigned delay = retry_delay(++gLinkFailures);
  std::fprintf(stderr, "boatd: subscribed to %s but the broker delivers nothing to boatd: check its access list\n",
               gTopic.c_str());
  close_to_try_again(client, delay);
}

// 16 hex digits, fresh for each probe.
std::string probe_token() {
  static std::mt19937_64 random = [] {
    try {
      return std::mt19937_64(std::random_device{}());
    } catch (const std::exception&) {  // no random source: the clock will do
      return std::mt19937_64(static_cast<uint64_t>(monotonic_ns()));
    }
  }();
  char token[17];
  std::snprintf(token, sizeof token, "%016llx", static_cast<unsigned long long>(random()));
  return token;
}

void send_probe(struct mosquitto* client) {
  gProbeText = kProbePrefix + ("\"" + probe_token() + "\"}");
  gProbeDeadlineNs = monotonic_ns() + kProbeWaitSeconds * 1'000'000'000LL;
  // At QoS 0, as the broker delivers it on the subscription: a failed publish
  // shows as the probe that does not come back, too.
  checked(gTopic, mosquitto_publish(client, nullptr, gTopic.c_str(), static_cast<int>(gProbeText.size()),
                                    gProbeText.data(), 0, false));
}

// The probe came back: the link takes commands.
void go_online(struct mosquitto* client) {
  gProbeDeadlineNs = 0;
  gLinkFailures = 0;
  checked(gStatusTopic, publish_retained(client, gStatusTopic, kOnline, kStatusQos));
  checked(gAddressTopic, publish_retained(client, gAddressTopic, gAddress.c_str(), kAddressQos));
  tell(LinkEvent::kOnline);
}

void on_subscribe(struct mosquitto* client, void*, int mid, int qos_count, const int* granted_qos) {
  if (mid != gSubscribeMid) return;
  if (qos_count < 1 || granted_qos[0] > kHighestQos) {
    subscribe_again_later(client, "refused by the broker");
    return;
  }
  send_probe(client);
}

bool is_probe(const struct mosquitto_message* message) {
  size_t prefix = std::strlen(kProbePrefix);
  return message->payload != nullptr && static_cast<size_t>(message->payloadlen) >= prefix &&
         std::memcmp(message->payload, kProbePrefix, prefix) == 0;
}

// The link's message callback: probes stay in the link; the rest go up.
void on_link_message(struct mosquitto* client, void* userdata, const struct mosquitto_message* message) {
  // Presence and the echo are news of now: a retained one is old, and dropped.
  std::string_view topic = message->topic;
  if (topic == gHeartbeatTopic) {
    if (!message->retain) tell(LinkEvent::kEcho);
    return;
  }
  if (!gRemotePrefix.empty() && topic.size() > gRemotePrefix.size() &&
      topic.substr(0, gRemotePrefix.size()) == gRemotePrefix) {
    std::string_view word;
    if (message->payload != nullptr && message->payloadlen > 0)
      word = std::string_view(static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen));
    if (!message->retain && gCallbacks.on_remote != nullptr)
      gCallbacks.on_remote(topic.substr(gRemotePrefix.size()), word);
    return;
  }
  if (!is_probe(message)) {
    if (gCallbacks.on_message != nullptr) gCallbacks.on_message(client, userdata, message);
    return;
  }
  if (gProbeDeadlineNs != 0 && static_cast<size_t>(message->payloadlen) == gProbeText.size() &&
      std::memcmp(message->payload, gProbeText.data(), gProbeText.size()) == 0)
    go_online(client);
}

void on_connect(struct mosquitto* client, void*, int rc) {
  if (rc != 0) {
    std::fprintf(stderr, "Connection failed with code %d\n", rc);
    return;
  }
  std::printf("Connected to broker\n");
  std::fflush(stdout);
  gLinkUp.store(true);
  // The probe, then "online" and the address, follow the broker's answer (on_subscribe).
  int subscribed = mosquitto_subscribe(client, &gSubscribeMid, gTopic.c_str(), 0);
  // The remotes' presence and the heartbeat's echo: a broker that refuses
  // them leaves the pilot with the broker link's connection alone.
  if (subscribed == MOSQ_ERR_SUCCESS) {
    mosquitto_subscribe(client, nullptr, gRemoteFilter.c_str(), kRemoteQos);
    mosquitto_subscribe(client, nullptr, gHeartbeatTopic.c_str(), kEchoQos);
  }
  if (subscribed != MOSQ_ERR_SUCCESS)
    subscribe_again_later(client, (std::string("failed: ") + mosquitto_strerror(subscribed)).c_str());
}

void on_publish(struct mosquitto* client, void*, int mid) {
  // The broker holds "offline": now the DISCONNECT. Sent before the broker's
  // acknowledgement is read, libmosquitto's close right after the DISCONNECT
  // would find it unread and reset the connection, and the reset can lose the
  // DISCONNECT (the broker then publishes the will as well).
  std::lock_guard lock(gMosqLock);
  if (mid == gOfflineMid) mosquitto_disconnect(client);
}

// Sleeps seconds unless the stop comes (its wake signal ends the sleep);
// false once stopping.
bool wait_to_try_again(unsigned seconds) {
  timespec wait{static_cast<time_t>(seconds), 0};
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR && !gStopping.load()) {
  }
  return !gStopping.load();
}

// Connects to the broker at gBroker; with more than one, says which first.
// Its name is the one the TLS check verifies the broker's certificate for.
int connect_to_broker(struct mosquitto* client) {
  const BrokerAddress& broker = gBrokers[gBroker];
  if (gBrokers.size() > 1) std::fprintf(stderr, "boatd: connecting to broker %s\n", broker_label(broker).c_str());
  return mosquitto_connect(client, broker.host.c_str(), broker.port, gKeepalive);
}

}  // namespace

void mqtt_set_callbacks(const LinkCallbacks& callbacks) { gCallbacks = callbacks; }

BrokerLink mqtt_Init(const BrokerSettings& settings) {
  struct mosquitto* client = mosquitto_new(settings.client_id.c_str(), true, nullptr);
  if (client == nullptr) {
    std::fwrite("Failed to create mosquitto client\n", 1, 34, stderr);
    return BrokerLink::kNone;
  }
  {
    std::lock_guard lock(gMosqLock);
    gTopic = settings.topic;
    gStatusTopic = gTopic + kStatusSubtopic;
    gAddressTopic = gTopic + kAddressSubtopic;
    gRemotePrefix = gTopic + kRemoteSubtopic + "/";
    gRemoteFilter = gRemotePrefix + "+";
    gHeartbeatTopic = gTopic + kHeartbeatSubtopic;
    gSubtopic.clear();
    gSubtopicTopic.clear();
    mosq = client;
  }
  // The stop thread and the GPS reader call into the client while the network
  // loop runs on main: threaded mode leaves every socket write and close to the loop.
  mosquitto_threaded_set(client, true);
  mosquitto_connect_callback_set(client, on_connect);
  mosquitto_message_callback_set(client, on_link_message);
  mosquitto_disconnect_callback_set(client, on_disconnect);
  mosquitto_publish_callback_set(client, on_publish);
  mosquitto_subscribe_callback_set(client, on_subscribe);
  mosquitto_log_callback_set(client, on_log);
  if (settings.tls() && !set_up_tls(client, settings)) {
    mqtt_destroy();
    return BrokerLink::kNone;
  }
  int rc = MOSQ_ERR_SUCCESS;
  if (settings.has_username)
    rc = mosquitto_username_pw_set(client, settings.username.c_str(),
                                   settings.has_password ? settings.password.c_str() : nullptr);
  if (rc != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "boatd: cannot set the broker user name: %s\n", mosquitto_strerror(rc));
    mqtt_destroy();
    return BrokerLink::kNone;
  }
  // A position publish is one small packet: send it now, not after Nagle's
  // wait for the broker's acknowledgement of the one before.
  mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);

  // The broker publishes the will when the link dies without a DISCONNECT
  // (crash, kill, network gone); the library sends it again on every reconnect.
  // Without it a remote would never learn that boatd has gone.
  rc = mosquitto_will_set(client, gStatusTopic.c_str(), static_cast<int>(std::strlen(kOffline)), kOffline, kStatusQos,
                          true);
  if (rc != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "boatd: cannot set the will on %s: %s\n", gStatusTopic.c_str(), mosquitto_strerror(rc));
    mqtt_destroy();
    return BrokerLink::kNone;
  }

  gBrokers = settings.brokers;
  if (gBrokers.empty()) gBrokers.push_back({settings.host, settings.port});
  gBroker = 0;
  gKeepalive = settings.keepalive;
  rc = connect_to_broker(client);
  if (rc != MOSQ_ERR_SUCCESS) {
    // The client stays: the network loop keeps trying until the broker answers.
    std::fprintf(stderr, "Failed to connect to broker: %s\n", mosquitto_strerror(rc));
    return BrokerLink::kRetrying;
  }
  return BrokerLink::kConnected;
}

void mqtt_set_address(const char* address) { gAddress = address; }

int mqtt_wirte(const char* text) {
  std::lock_guard lock(gMosqLock);
  if (mosq == nullptr) return MOSQ_ERR_NO_CONN;
  return checked(gTopic,
                 mosquitto_publish(mosq, nullptr, gTopic.c_str(), static_cast<int>(std::strlen(text)), text, 0, false));
}

int mqtt_publish_subtopic(const char* subtopic, const char* text, int qos, bool retain) {
  std::lock_guard lock(gMosqLock);
  if (mosq == nullptr) return MOSQ_ERR_NO_CONN;
  if (gSubtopicTopic.empty() || gSubtopic != subtopic) {
    gSubtopic = subtopic;
    gSubtopicTopic = gTopic + subtopic;
  }
  return checked(gSubtopicTopic, mosquitto_publish(mosq, nullptr, gSubtopicTopic.c_str(),
                                                   static_cast<int>(std::strlen(text)), text, qos, retain));
}

unsigned long long mqtt_publish_failures() { return gPublishFailures.load(); }

bool mqtt_link_up() { return gLinkUp.load() && !gStopping.load(); }

void mqtt_loop() {
  // Only main writes mosq, and the loop runs on main: no lock.
  if (mosq == nullptr) return;
  for (;;) {
    // The callbacks run inside; a wake signal ends a turn early.
    int rc = mosquitto_loop(mosq, kLoopTurnMs, 1);
    if (rc == MOSQ_ERR_SUCCESS) {
      check_probe(mosq);
      continue;
    }
    // The link is closed: by the stop, by boatd itself (a refused
    // subscription, a probe that did not come back), or by a failure of any
    // kind (lost, refused, a packet of the broker's that breaks the protocol,
    // TLS). Only the stop ends the loop: anything else is tried again.
    if (gStopping.load()) return;
    gProbeDeadlineNs = 0;
    unsigned delay = gAnnouncedDelay != 0 ? gAnnouncedDelay : retry_delay(++gLinkFailures);
    gAnnouncedDelay = 0;
    if (!wait_to_try_again(delay)) return;
    // A failure shows at the next turn as no connection, and is tried again;
    // with a list of brokers, each try on the next one, on the same waits.
    if (gBrokers.size() == 1) {
      mosquitto_reconnect(mosq);
      continue;
    }
    gBroker = next_broker(gBroker, gBrokers.size());
    int rc_connect = connect_to_broker(mosq);
    if (rc_connect != MOSQ_ERR_SUCCESS)
      std::fprintf(stderr, "Failed to connect to broker: %s\n", mosquitto_strerror(rc_connect));
  }
}

bool mqtt_stop() {
  gStopping.store(true);
  std::lock_guard lock(gMosqLock);
  if (mosq == nullptr) return false;
  // A DISCONNECT makes the broker drop the will, so "offline" goes out here
  // first; on_publish disconnects once the broker has it. With the link down
  // the broker has had the will, or will have it once it notices.
  int mid = -1;
  if (gLinkUp.load() && publish_retained(mosq, gStatusTopic, kOffline, kStatusQos, &mid) == MOSQ_ERR_SUCCESS) {
    gOfflineMid = mid;
    return true;
  }
  mosquitto_disconnect(mosq);
  return false;
}

void mqtt_disconnect() {
  std::lock_guard lock(gMosqLock);
  if (mosq != nullptr) mosquitto_disconnect(mosq);
}

void mqtt_destroy() {
  std::lock_guard lock(gMosqLock);
  mosquitto_destroy(mosq);
  mosq = nullptr;
}

void mqtt_use_client(struct mosquitto* client) {
  std::lock_guard lock(gMosqLock);
  gTopic = kDefaultTopic;
  gSubtopic.clear();
  gSubtopicTopic.clear();
  mosq = client;
}
