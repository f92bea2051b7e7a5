// The one MQTT client of the tests and the benchmarks: libmosquitto connected
// to a broker, subscribed to its topics before the constructor returns, every
// message noted with its arrival time; publishes at any QoS, with or without
// a network thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"

struct mosquitto;
struct mosquitto_message;

namespace kit {

// boatd's command topic unless its settings give another (the board's default).
std::string command_topic();

// The message that shows boatd takes commands (wait_commands_taken, boatd.h):
// a message type that does nothing, no pin set, no PWM value written. The
// kit's clients leave it out of what they receive, so no test counts it.
extern const char* const kProbe;

struct Message {
  int64_t at_ns = 0;  // CLOCK_MONOTONIC, when the callback saw it
  std::string topic, payload;
  int qos = 0;
  bool retained = false;
};

struct ClientOptions {
  std::string host = "127.0.0.1";
  // Subscribed at connect, at qos; the first is also the one publish() uses.
  std::vector<std::string> topics{command_topic()};
  int qos = 0;
  // How long the broker may take to answer the connect and the subscription
  // (a cluster's node waits on its JetStream leaders after a node's death).
  std::chrono::milliseconds answer = std::chrono::seconds(10);
  // With none, the caller's publish() writes the message to the socket itself
  // (what a latency measure wants); service() reads what the broker sent.
  bool network_thread = true;
  bool tcp_nodelay = false;
  // QoS 1 and 2 messages not yet acknowledged that publish() allows before it waits.
  int max_in_flight = 0;    // 0: no limit
  bool credentials = true;  // log in with the broker's user name, when it has one
  // TLS when cafile (or capath) is given; a client certificate when certfile is.
  std::string cafile{}, capath{}, certfile{}, keyfile{};
  // The client id (the library's own when empty), and a will on will_topic
  // when it is given, QoS 1, not retained.
  std::string client_id{};
  std::string will_topic{}, will_payload{};
};

class Client {
 public:
  explicit Client(const Broker& broker, const std::string& topic = command_topic());
  Client(const Broker& broker, ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // On topic, or the first subscribed topic when none is given.
  void publish(const std::string& payload, const std::string& topic = "", int qos = 0, bool retain = false);
  // The link cut without a DISCONNECT, as a network that goes: the broker
  // publishes the will. Nothing is tried again.
  void cut();
  // Subscribes to one more topic; returns once the broker has answered.
  void subscribe(const std::string& topic, int qos = 0);
  // True once every QoS 1 and 2 message published so far is acknowledged.
  bool wait_acknowledged(std::chrono::milliseconds timeout);

  std::vector<std::string> messages();  // payloads received so far, in order
  std::vector<Message> received();      // the same with topic, QoS, retain and time
  std::vector<Message> take();          // received so far, then forgotten
  void clear();

  // Without a network thread: reads what came and writes what waits, once;
  // flush() until nothing waits to be written.
  void service();
  void flush();
  bool has_network_thread() const { return options_.network_thread; }
  mosquitto* handle() { return client_; }

 private:
  static void on_message_cb(mosquitto*, void*, const ::mosquitto_message*);
  void run_until(const std::atomic<bool>& flag, const char* what);
  mosquitto* client_ = nullptr;
  ClientOptions options_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> subscribed_{false};
  std::mutex lock_;
  std::condition_variable acknowledged_;
  long sent_ = 0, acked_ = 0;  // QoS 1 and 2 publishes, under lock_
  std::vector<Message> messages_;
};

// Publishes a command at a steady rate from a thread of its own until stopped,
// as the remote page holds a control.
class CommandStream {
 public:
  CommandStream(Client& client, std::string command, std::chrono::milliseconds period);
  ~CommandStream() { stop(); }
  CommandStream(const CommandStream&) = delete;
  CommandStream& operator=(const CommandStream&) = delete;
  int sent() const { return sent_.load(); }
  void stop();

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

}  // namespace kit
