// The broker link (one libmosquitto client) and the JSON command messages.
#include "mqttjson.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "pin.h"
#include "settings.h"

int gLeftPwmPin = 21;
int gRightPwmPin = 2;

time_t gStart = 0;
time_t gStartMonotonic = 0;

struct mosquitto* mosq = nullptr;
std::mutex gMosqLock;

std::atomic<int> gLeftPwm{0};
std::atomic<int> gRightPwm{0};
std::atomic<int> gLeftPwmCount{0};
std::atomic<int> gRightPwmCount{0};

namespace {

constexpr int kMotorCommand = 3;
constexpr int kPinCommand = 4;
// After a lost or failed connection the loop tries again after 1 s, doubling up to 10 s.
constexpr unsigned kReconnectDelaySeconds = 1;
constexpr unsigned kReconnectDelayMaxSeconds = 10;

struct MotorMode {
  int mode;
  void (*direction)();
  std::atomic<int>* count;
  std::atomic<int>* level;
  const char* line;
  const int* pwm_pin;
};

const MotorMode kMotorModes[] = {
    {1, leftFront, &gLeftPwmCount, &gLeftPwm, "gLeftPwmPin pin:%d ,gLeftPwm:%d\n", &gLeftPwmPin},
    {2, rightFront, &gRightPwmCount, &gRightPwm, "gRightPwmPin pin:%d ,gRightPwm:%d\n", &gRightPwmPin},
    {3, leftBack, &gLeftPwmCount, &gLeftPwm, "gLeftPwmPin pin:%d ,gLeftPwm:%d\n", &gLeftPwmPin},
    {4, rightBack, &gRightPwmCount, &gRightPwm, "gRightPwmPin pin:%d ,gRightPwm:%d\n", &gRightPwmPin},
};

void carry_out_motor_command(int mode, int val) {
  for (const MotorMode& row : kMotorModes) {
    if (row.mode != mode) continue;
    row.direction();
    // Reset before the level: a tick between the two writes the old level once.
    row.count->store(0);
    row.level->store(val);
    std::printf(row.line, *row.pwm_pin, row.level->load());
    return;
  }
}

// The "data" array of a request member of body, or null.
const cJSON* request_data(const cJSON* body, const char* request) {
  const cJSON* req = cJSON_GetObjectItem(body, request);
  if (!cJSON_IsObject(req)) return nullptr;
  const cJSON* data = cJSON_GetObjectItem(req, "data");
  return cJSON_IsArray(data) ? data : nullptr;
}

// Calls act(first, second) for each object element that has both members.
template <typename Act>
void for_each_element(const cJSON* data, const char* first, const char* second, Act act) {
  for (int i = 0; i < cJSON_GetArraySize(data); ++i) {
    const cJSON* element = cJSON_GetArrayItem(data, i);
    if (!cJSON_IsObject(element)) continue;
    const cJSON* a = cJSON_GetObjectItem(element, first);
    const cJSON* b = cJSON_GetObjectItem(element, second);
    if (a == nullptr || b == nullptr) continue;
    act(a->valueint, b->valueint);
  }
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

int mqtt_Init() {
  BrokerSettings settings;
  if (!read_broker_settings(BOATD_CONFIG_FILE, &settings)) return 1;

  struct mosquitto* client = mosquitto_new(kClientId, true, nullptr);
  if (client == nullptr) {
    std::fwrite("Failed to create mosquitto client\n", 1, 34, stderr);
    return 1;
  }
  {
    std::lock_guard lock(gMosqLock);
    mosq = client;
  }
  // The stop thread and the GPS reader call into the client while the network
  // loop runs on main: threaded mode leaves every socket write and close to the loop.
  mosquitto_threaded_set(client, true);
  mosquitto_connect_callback_set(client, on_connect);
  mosquitto_message_callback_set(client, on_message);
  if (settings.has_username)
    mosquitto_username_pw_set(client, settings.username.c_str(),
                              settings.has_password ? settings.password.c_str() : nullptr);
  mosquitto_reconnect_delay_set(client, kReconnectDelaySeconds, kReconnectDelayMaxSeconds, true);
  // A position publish is one small packet: send it now, not after Nagle's
  // wait for the broker's acknowledgement of the one before.
  mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);

  int rc = mosquitto_connect(client, settings.host.c_str(), settings.port, kKeepaliveSeconds);
  if (rc != MOSQ_ERR_SUCCESS) {
    // The client stays: the network loop keeps trying until the broker answers.
    std::fprintf(stderr, "Failed to connect to broker: %s\n", mosquitto_strerror(rc));
    return 1;
  }
  return 0;
}

void on_connect(struct mosquitto* client, void*, int rc) {
  if (rc != 0) {
    std::fprintf(stderr, "Connection failed with code %d\n", rc);
    return;
  }
  std::printf("Connected to broker\n");
  std::fflush(stdout);
  mosquitto_subscribe(client, nullptr, kTopic, 0);
}

void on_message(struct mosquitto*, void*, const struct mosquitto_message* message) {
  if (quiet_period(gStartMonotonic, monotonic_seconds())) {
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
  mosquitto_publish(mosq, nullptr, kTopic, static_cast<int>(std::strlen(text)), text, 0, false);
}

void mqtt_stop() {
  std::lock_guard lock(gMosqLock);
  if (mosq != nullptr) mosquitto_disconnect(mosq);
}

void mqtt_destroy() {
  std::lock_guard lock(gMosqLock);
  mosquitto_destroy(mosq);
  mosq = nullptr;
}
