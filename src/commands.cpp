// The JSON command messages: the quiet period after start, the structure
// tests, and the table from message type to its handler.
#include "commands.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "board.h"
#include "clock.h"
#include "drive.h"
#include "pilot.h"
#include "pin.h"

time_t gStartMonotonic = 0;

namespace {

// The "data" array of a request, or null.
const cJSON* request_data(const cJSON* request) {
  const cJSON* data = cJSON_GetObjectItem(request, "data");
  return cJSON_IsArray(data) ? data : nullptr;
}

// Calls act(first, second) for each object element of the request's "data"
// array that has both members, in array order. One walk along the list:
// fetching each element by index walks it again from the start, which takes
// minutes for a message of a few MB while the network loop waits.
template <typename Act>
void for_each_element(const cJSON* request, const char* first, const char* second, Act act) {
  const cJSON* data = request_data(request);
  if (data == nullptr) return;
  const cJSON* element = nullptr;
  cJSON_ArrayForEach(element, data) {
    if (!cJSON_IsObject(element)) continue;
    const cJSON* a = cJSON_GetObjectItem(element, first);
    const cJSON* b = cJSON_GetObjectItem(element, second);
    if (a == nullptr || b == nullptr) continue;
    act(a->valueint, b->valueint);
  }
}

void motor_request(const cJSON* request) {
  // The stick always wins: a pilot run ends before the first element.
  pilot_yield_to_stick();
  for_each_element(request, "mode", "val", [](int mode, int val) {
    std::printf("mode:%d,val:%d\n", mode, val);
    carry_out_motor_command(mode, val);
  });
}

void pin_request(const cJSON* request) { for_each_element(request, "pin", "val", pinvalue); }

struct CommandType {
  int type;             // head.message_type
  const char* request;  // the member of body that the handler takes
  CommandHandler handler;
};

// One row per message type; any other type prints its type line only.
const CommandType kCommandTypes[] = {
    {3, "pwm_ctrl_req", motor_request},
    {4, "pin_ctrl_req", pin_request},
    {5, "pilot_req", pilot_request},
};

void handle_command(const cJSON* root) {
  const cJSON* head = cJSON_GetObjectItem(root, "head");
  if (!cJSON_IsObject(head)) return;
  const cJSON* type = cJSON_GetObjectItem(head, "message_type");
  if (!cJSON_IsNumber(type)) return;
  const cJSON* body = cJSON_GetObjectItem(root, "body");
  if (!cJSON_IsObject(body)) return;
  std::printf("message_type: %d\n", type->valueint);

  for (const CommandType& row : kCommandTypes) {
    if (row.type != type->valueint) continue;
    const cJSON* request = cJSON_GetObjectItem(body, row.request);
    if (cJSON_IsObject(request)) row.handler(request);
    return;
  }
}

}  // namespace

bool quiet_period(time_t start, time_t now) { return now <= start + kQuietPeriodSeconds; }

void on_message(struct mosquitto*, void*, const struct mosquitto_message* message) {
  // The broker sets retain only on a stored message that it hands to a new
  // subscription, that is after every reconnect, possibly days after it was
  // sent: stale, like one that waited at the broker for the start. A copy
  // handed on live (a bridge resending its retained messages) comes without
  // the flag: the pilot checks its own requests' id and age.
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
