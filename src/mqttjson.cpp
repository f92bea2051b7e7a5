// The broker link (one libmosquitto client) and the JSON command messages.
#include "mqttjson.h"

#include <cjson/cJSON.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "drive.h"
#include "ip.h"
#include "pin.h"
#include "settings.h"

time_t gStart = 0;
time_t gStartMonotonic = 0;

struct mosquitto* mosq = nullptr;
std::mutex gMosqLock;
std::string gTopic = BrokerSettings{}.topic;

namespace {

constexpr int kMotorCommand = 3;
constexpr int kPinCommand = 4;
// Availability beside the command topic, as MQTT device tools expect it:
// retained, so a remote that subscribes later learns it at once.
constexpr const char* kStatusSubtopic = "/status";
constexpr const char* kAddressSubtopic = "/address";
constexpr const char* kOnline = "online";
constexpr const char* kOffline = "offline";
// QoS 1 for both retained texts: each is published once per connection and is
// the state a remote goes by until the next one, so it must not be lost on the way.
constexpr int kStatusQos = 1;
constexpr int kAddressQos = 1;
// Derived from the command topic once, by mqtt_Init under gMosqLock, before
// the client is shared; read by on_connect (main) and mqtt_stop (stop thread).
std::string gStatusTopic;
std::string gAddressTopic;
// The last subtopic published on and its whole topic, under gMosqLock: a
// reader publishes on one subtopic for the life of the process.
std::string gSubtopic;
std::string gSubtopicTopic;

// After a lost or failed connection the loop tries again after 1 s, doubling up to 10 s.
constexpr unsigned kReconnectDelaySeconds = 1;
constexpr unsigned kReconnectDelayMaxSeconds = 10;
// Verify the broker's certificate chain (OpenSSL's SSL_VERIFY_PEER).
constexpr int kVerifyPeer = 1;

// Set by mqtt_stop: the loop is not to be run again.
std::atomic<bool> gStopping{false};
// TLS failures since the last accepted connection (main thread only).
unsigned gTlsFailures = 0;
// The command topic's subscription (main thread only): the message id of the
// latest SUBSCRIBE, the refusals in a row, and whether the link was closed
// to try again (the network loop then waits and connects again).
int gSubscribeMid = -1;
unsigned gRefusedSubscriptions = 0;
bool gSubscribeAgain = false;
// SUBACK's return code for a refused subscription (MQTT 3.1.1, 3.9.3); codes
// above the highest QoS are refusals in MQTT 5 too.
constexpr int kHighestQos = 2;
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

// The library tells why a TLS connection failed only in its log (an OpenSSL
// error, a host name that does not match, a file it could not load), in one
// or more lines: the first line of an attempt is printed.
void on_log(struct mosquitto*, void*, int level, const char* text) {
  if (level != MOSQ_LOG_ERR) return;
  long long now = monotonic_ns();
  long long last = gLastReasonNs.load();
  if (last != 0 && now - last < kOneAttemptNs) return;
  gLastReasonNs.store(now);
  std::fprintf(stderr, "boatd: broker link: %s\n", text);
}

// The wait before trying again after the n-th failure in a row, seconds:
// 1, 2, 4, 8, then 10, as for any other failed connect.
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

// The "data" array of a request member of body, or null.
const cJSON* request_data(const cJSON* body, const char* request) {
  const cJSON* req = cJSON_GetObjectItem(body, request);
  if (!cJSON_IsObject(req)) return nullptr;
  const cJSON* data = cJSON_GetObjectItem(req, "data");
  return cJSON_IsArray(data) ? data : nullptr;
}

// Calls act(first, second) for each object element that has both members, in
// array order. One walk along the list: fetching each element by index walks
// it again from the start, which takes minutes for a message of a few MB
// while the network loop waits.
template <typename Act>
void for_each_element(const cJSON* data, const char* first, const char* second, Act act) {
  const cJSON* element = nullptr;
  cJSON_ArrayForEach(element, data) {
    if (!cJSON_IsObject(element)) continue;
    const cJSON* a = cJSON_GetObjectItem(element, first);
    const cJSON* b = cJSON_GetObjectItem(element, second);
    if (a == nullptr || b == nullptr) continue;
    act(a->valueint, b->valueint);
  }
}

// Set by on_connect, cleared by on_disconnect (both on main); read by mqtt_stop.
std::atomic<bool> gLinkUp{false};
// Message id of the orderly stop's "offline", -1 before it is sent; under
// gMosqLock, held from the publish to the store, so its acknowledgement
// cannot be looked at before the id is known.
int gOfflineMid = -1;

int publish_retained(struct mosquitto* client, const std::string& topic, const char* text, int qos,
                     int* mid = nullptr) {
  return mosquitto_publish(client, mid, topic.c_str(), static_cast<int>(std::strlen(text)), text, qos, true);
}

void on_disconnect(struct mosquitto*, void*, int) { gLinkUp.store(false); }

// A link without the command topic's subscription takes no commands: no
// "online" on it. "offline" goes out instead (a broker that keeps retained
// messages may still hold an "online" of an earlier link), then the link is
// closed, and the network loop connects again after the usual wait.
void subscribe_again_later(struct mosquitto* client, const char* why) {
  unsigned delay = retry_delay(++gRefusedSubscriptions);
  std::fprintf(stderr, "boatd: subscription to %s %s; trying again in %u s\n", gTopic.c_str(), why, delay);
  publish_retained(client, gStatusTopic, kOffline, kStatusQos);
  gSubscribeAgain = true;
  mosquitto_disconnect(client);
}

void on_subscribe(struct mosquitto* client, void*, int mid, int qos_count, const int* granted_qos) {
  if (mid != gSubscribeMid) return;
  if (qos_count < 1 || granted_qos[0] > kHighestQos) {
    subscribe_again_later(client, "refused by the broker");
    return;
  }
  gRefusedSubscriptions = 0;
  // Once the broker has taken the subscription, so a remote that acts on
  // "online" finds its commands taken.
  publish_retained(client, gStatusTopic, kOnline, kStatusQos);
  publish_retained(client, gAddressTopic, ip_address, kAddressQos);
}

void on_publish(struct mosquitto* client, void*, int mid) {
  // The broker holds "offline": now the DISCONNECT. Sent before the broker's
  // acknowledgement is read, libmosquitto's close right after the DISCONNECT
  // would find it unread and reset the connection, and the reset can lose the
  // DISCONNECT (the broker then publishes the will as well).
  std::lock_guard lock(gMosqLock);
  if (mid == gOfflineMid) mosquitto_disconnect(client);
}

void handle_command(const cJSON* root) {
  const cJSON* head = cJSON_GetObjectItem(root, "head");
  if (!cJSON_IsObject(head)) return;
  const cJSON* type = cJSON_GetObjectItem(head, "message_type");
  if (!cJSON_IsNumber(type)) return;
  const cJSON* body = cJSON_GetObjectItem(root, "body");
  if (!cJSON_IsObject(body)) return;
  std::printf("message_type: %d\n", type->valueint);

  if (type->valueint == kMotorCommand) {
    if (const cJSON* data = request_data(body, "pwm_ctrl_req")) {
      for_each_element(data, "mode", "val", [](int mode, int val) {
        std::printf("mode:%d,val:%d\n", mode, val);
        carry_out_motor_command(mode, val);
      });
    }
  } else if (type->valueint == kPinCommand) {
    if (const cJSON* data = request_data(body, "pin_ctrl_req")) for_each_element(data, "pin", "val", pinvalue);
  }
}

}  // namespace

time_t monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec;
}

bool quiet_period(time_t start, time_t now) { return now <= start + kQuietPeriodSeconds; }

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
    gSubtopic.clear();
    gSubtopicTopic.clear();
    mosq = client;
  }
  // The stop thread and the GPS reader call into the client while the network
  // loop runs on main: threaded mode leaves every socket write and close to the loop.
  mosquitto_threaded_set(client, true);
  mosquitto_connect_callback_set(client, on_connect);
  mosquitto_message_callback_set(client, on_message);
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
  mosquitto_reconnect_delay_set(client, kReconnectDelaySeconds, kReconnectDelayMaxSeconds, true);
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

  rc = mosquitto_connect(client, settings.host.c_str(), settings.port, settings.keepalive);
  if (rc != MOSQ_ERR_SUCCESS) {
    // The client stays: the network loop keeps trying until the broker answers.
    std::fprintf(stderr, "Failed to connect to broker: %s\n", mosquitto_strerror(rc));
    return BrokerLink::kRetrying;
  }
  return BrokerLink::kConnected;
}

void on_connect(struct mosquitto* client, void*, int rc) {
  if (rc != 0) {
    std::fprintf(stderr, "Connection failed with code %d\n", rc);
    return;
  }
  gTlsFailures = 0;
  std::printf("Connected to broker\n");
  std::fflush(stdout);
  gLinkUp.store(true);
  // "online" and the address follow the broker's answer (on_subscribe).
  int subscribed = mosquitto_subscribe(client, &gSubscribeMid, gTopic.c_str(), 0);
  if (subscribed != MOSQ_ERR_SUCCESS)
    subscribe_again_later(client, (std::string("failed: ") + mosquitto_strerror(subscribed)).c_str());
}

void on_message(struct mosquitto*, void*, const struct mosquitto_message* message) {
  // The broker sets retain only on a stored message that it hands to a new
  // subscription, that is after every reconnect, possibly days after it was
  // sent: stale, like one that waited at the broker for the start.
  if (message->retain || quiet_period(gStartMonotonic, monotonic_seconds())) {
    std::printf("正在处理过期消息");
    std::fflush(stdout);
    return;
  }
  if (message->payload == nullptr || message->payloadlen <= 0) return;

  // The payload has no terminator of its own.
  size_t length = static_cast<size_t>(message->payloadlen);
  std::unique_ptr<char[]> text(new (std::nothrow) char[length + 1]);
  if (!text) return;
  std::memcpy(text.get(), message->payload, length);
  text[length] = '\0';

  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(text.get()), cJSON_Delete);
  if (!root) {
    const char* where = cJSON_GetErrorPtr();
    std::fprintf(stderr, "Error before: [%s]\n", where != nullptr ? where : "");
    return;
  }
  handle_command(root.get());
  std::fflush(stdout);  // the message's lines in one write, once it is carried out
}

void mqtt_wirte(const char* text) {
  std::lock_guard lock(gMosqLock);
  if (mosq == nullptr) return;
  mosquitto_publish(mosq, nullptr, gTopic.c_str(), static_cast<int>(std::strlen(text)), text, 0, false);
}

void mqtt_publish_subtopic(const char* subtopic, const char* text, int qos, bool retain) {
  std::lock_guard lock(gMosqLock);
  if (mosq == nullptr) return;
  if (gSubtopicTopic.empty() || gSubtopic != subtopic) {
    gSubtopic = subtopic;
    gSubtopicTopic = gTopic + subtopic;
  }
  mosquitto_publish(mosq, nullptr, gSubtopicTopic.c_str(), static_cast<int>(std::strlen(text)), text, qos, retain);
}

bool mqtt_link_up() { return gLinkUp.load() && !gStopping.load(); }

namespace {

// Sleeps seconds unless the stop comes (its wake signal ends the sleep);
// false once stopping.
bool wait_to_try_again(unsigned seconds) {
  timespec wait{static_cast<time_t>(seconds), 0};
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR && !gStopping.load()) {
  }
  return !gStopping.load();
}

}  // namespace

void mqtt_loop() {
  for (;;) {
    // Only main writes mosq, and the loop runs on main: no lock.
    errno = 0;  // the loop reads errno after a failure, so a stale EPROTO would end it again at once
    int rc = mosquitto_loop_forever(mosq, -1, 1);
    int error = errno;
    if (gSubscribeAgain && !gStopping.load()) {
      // subscribe_again_later closed the link: connect again after its wait.
      gSubscribeAgain = false;
      if (!wait_to_try_again(retry_delay(gRefusedSubscriptions))) return;
      mosquitto_reconnect(mosq);  // a failure is retried by the loop, as any lost link
      continue;
    }
    // libmosquitto's loop gives up on a TLS failure (a certificate that does
    // not verify, a broker that refuses boatd's certificate, a connection cut
    // inside TLS), which it marks MOSQ_ERR_TLS or errno EPROTO, as its own
    // loop tells them: keep trying, as for any other failed connect.
    if ((rc != MOSQ_ERR_TLS && error != EPROTO) || gStopping.load()) return;
    // The loop waits kReconnectDelaySeconds itself before it connects again.
    unsigned extra = retry_delay(++gTlsFailures) - kReconnectDelaySeconds;
    if (!wait_to_try_again(extra)) return;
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
