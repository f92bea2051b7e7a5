// The one MQTT client of the tests and the benchmarks.
#include "client.h"

#include <mosquitto.h>
#include <sys/socket.h>

#include <stdexcept>
#include <utility>

#include "board.h"
#include "process.h"

namespace kit {

namespace {

// libmosquitto once per process, before any client.
struct LibInit {
  LibInit() { mosquitto_lib_init(); }
} gLibInit;

constexpr int kKeepaliveSeconds = 60;
// How long the broker may take to answer a connect or a subscribe, and to
// acknowledge a message that publish() waits on.
constexpr auto kAcknowledge = 60s;

// Turns a libmosquitto return code into the std::runtime_error that CommandStream's loop catches.
[[noreturn]] void fail(const std::string& what, int rc) {
  throw std::runtime_error("test client: " + what + ": " + mosquitto_strerror(rc));
}

}  // namespace

std::string command_topic() { return kDefaultTopic; }

const char* const kProbe = R"({"head":{"message_type":9},"body":{}})";

Client::Client(const Broker& broker, const std::string& topic) : Client(broker, ClientOptions{.topics = {topic}}) {}

Client::Client(const Broker& broker, ClientOptions options) : options_(std::move(options)) {
  // Passing this as the user data is what gives the static callbacks their self pointer. A null id
  // lets the library generate one, which it accepts only with the clean session asked for here.
  // Will, login, TLS and options follow before mosquitto_connect, because the CONNECT handshake
  // uses them.
  client_ = mosquitto_new(options_.client_id.empty() ? nullptr : options_.client_id.c_str(), true, this);
  if (client_ == nullptr) throw std::runtime_error("test client: mosquitto_new");
  if (!options_.will_topic.empty()) {
    int will = mosquitto_will_set(client_, options_.will_topic.c_str(), static_cast<int>(options_.will_payload.size()),
                                  options_.will_payload.data(), 1, false);
    if (will != MOSQ_ERR_SUCCESS) fail("will", will);
  }
  if (options_.credentials && !broker.username.empty())
    mosquitto_username_pw_set(client_, broker.username.c_str(), broker.password.c_str());
  if (!options_.cafile.empty() || !options_.capath.empty()) {
    // libmosquitto takes a null pointer, not an empty string, as "not given".
    auto path = [](const std::string& text) { return text.empty() ? nullptr : text.c_str(); };
    int tls = mosquitto_tls_set(client_, path(options_.cafile), path(options_.capath), path(options_.certfile),
                                path(options_.keyfile), nullptr);
    if (tls != MOSQ_ERR_SUCCESS) fail("TLS set-up", tls);
  }
  if (options_.tcp_nodelay) mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
  if (options_.max_in_flight > 0) mosquitto_int_option(client_, MOSQ_OPT_SEND_MAXIMUM, options_.max_in_flight);
  // A refused login leaves connected_ false, so it surfaces as "not connected" once
  // options_.answer has run out.
  mosquitto_connect_callback_set(
      client_, [](mosquitto*, void* self, int rc) { static_cast<Client*>(self)->connected_.store(rc == 0); });
  mosquitto_subscribe_callback_set(client_, [](mosquitto*, void* self, int, int, const int*) {
    static_cast<Client*>(self)->subscribed_.store(true);
  });
  // Runs on the network thread, or inside mosquitto_loop on the caller's thread when there is
  // none. It takes lock_ itself, so no caller may hold lock_ while running the loop.
  mosquitto_publish_callback_set(client_, [](mosquitto*, void* self, int) {
    auto* client = static_cast<Client*>(self);
    std::lock_guard lock(client->lock_);
    ++client->acked_;
    client->acknowledged_.notify_all();
  });
  mosquitto_message_callback_set(client_, on_message_cb);
  // Connect and subscribe before the network loop runs, so nothing published
  // after the constructor returns is missed.
  int rc = mosquitto_connect(client_, options_.host.c_str(), broker.port, kKeepaliveSeconds);
  if (rc != MOSQ_ERR_SUCCESS) fail("cannot connect", rc);
  if (!options_.topics.empty()) {
    // The pointers lead into options_.topics, whose strings stay in place during the call.
    std::vector<char*> topics;
    for (auto& topic : options_.topics) topics.push_back(topic.data());
    rc = mosquitto_subscribe_multiple(client_, nullptr, static_cast<int>(topics.size()), topics.data(), options_.qos, 0,
                                      nullptr);
    if (rc != MOSQ_ERR_SUCCESS) fail("subscribe", rc);
  }
  if (options_.network_thread) mosquitto_loop_start(client_);
  run_until(connected_, "not connected");
  if (!options_.topics.empty()) run_until(subscribed_, "not subscribed");
}

Client::~Client() {
  mosquitto_disconnect(client_);
  // Without force, this joins the thread, which ends only because mosquitto_disconnect came first.
  // The join must precede the destroy, since the thread still uses client_.
  if (options_.network_thread) mosquitto_loop_stop(client_, false);
  mosquitto_destroy(client_);
}

// With a network thread this only watches the flag. Without one nobody else reads the socket, so
// each check runs the loop itself for up to 10 ms. Loop errors are not looked at: a lost
// connection shows as a timeout.
void Client::run_until(const std::atomic<bool>& flag, const char* what) {
  bool done = wait_for(
      [&] {
        if (!options_.network_thread) mosquitto_loop(client_, 10, 1);
        return flag.load();
      },
      options_.answer, options_.network_thread ? 10ms : 0ms);
  if (!done) throw std::runtime_error(std::string("test client: ") + what);
}

void Client::publish(const std::string& payload, const std::string& topic, int qos, bool retain) {
  // One branch makes a temporary, so the whole expression yields a copy, which the reference keeps
  // alive to the end of the function.
  const std::string& to = !topic.empty()            ? topic
                          : options_.topics.empty() ? std::string(kDefaultTopic)
                                                    : options_.topics[0];
  if (qos > 0) {
    std::unique_lock lock(lock_);
    // With max_in_flight 2, sent_ 5 and acked_ 3, 2 < 2 is false and publish() waits; the next
    // acknowledgement makes it 1 < 2 and lets it go on.
    auto room = [&] { return options_.max_in_flight <= 0 || sent_ - acked_ < options_.max_in_flight; };
    if (options_.network_thread) {
      if (!acknowledged_.wait_for(lock, kAcknowledge, room))
        throw std::runtime_error("test client: no acknowledgements");
    } else {
      // Acknowledgements arrive here only through service(), whose callback locks lock_. Holding
      // it across that call would deadlock this thread on itself.
      lock.unlock();
      if (!wait_for(
              [&] {
                service();
                std::lock_guard again(lock_);
                return room();
              },
              kAcknowledge, 0ms))
        throw std::runtime_error("test client: no acknowledgements");
      lock.lock();
    }
    // Counted before the message goes out, as the network thread may see its acknowledgement
    // before mosquitto_publish returns. The lock ends with this block, leaving the callback free
    // to run during the publish.
    ++sent_;
  }
  int rc =
      mosquitto_publish(client_, nullptr, to.c_str(), static_cast<int>(payload.size()), payload.data(), qos, retain);
  if (rc != MOSQ_ERR_SUCCESS) fail("publish", rc);
}

void Client::cut() {
  int socket = mosquitto_socket(client_);
  // Shut down rather than closed: the descriptor still belongs to libmosquitto, which closes it
  // itself.
  if (socket >= 0) shutdown(socket, SHUT_RDWR);
  // Written to a closed socket, the DISCONNECT goes nowhere; it keeps the loop from connecting again.
  mosquitto_disconnect(client_);
}

void Client::subscribe(const std::string& topic, int qos) {
  // Cleared before the request is sent; otherwise the answer to an earlier subscription would end
  // the wait at once. The new topic does not join options_.topics, so publish()'s default topic
  // stays the same.
  subscribed_.store(false);
  int rc = mosquitto_subscribe(client_, nullptr, topic.c_str(), qos);
  if (rc != MOSQ_ERR_SUCCESS) fail("subscribe", rc);
  run_until(subscribed_, "not subscribed");
}

bool Client::wait_acknowledged(std::chrono::milliseconds timeout) {
  if (!options_.network_thread)
    return wait_for(
        [&] {
          // Run before taking lock_, for the same reason as in publish().
          service();
          std::lock_guard lock(lock_);
          return acked_ == sent_;
        },
        timeout, 0ms);
  std::unique_lock lock(lock_);
  return acknowledged_.wait_for(lock, timeout, [&] { return acked_ == sent_; });
}

std::vector<std::string> Client::messages() {
  std::lock_guard lock(lock_);
  std::vector<std::string> payloads;
  for (const auto& message : messages_) payloads.push_back(message.payload);
  return payloads;
}

std::vector<Message> Client::received() {
  std::lock_guard lock(lock_);
  return messages_;
}

std::vector<Message> Client::take() {
  std::lock_guard lock(lock_);
  // Copy and clear happen under one lock, so a message arriving meanwhile is kept for the next
  // call; received() followed by clear() could lose it.
  return std::exchange(messages_, {});
}

void Client::clear() {
  std::lock_guard lock(lock_);
  messages_.clear();
}

void Client::service() { mosquitto_loop(client_, 0, 1); }

void Client::flush() {
  // The result is dropped: after kAcknowledge flush() returns even if data still waits.
  wait_for(
      [&] {
        mosquitto_loop(client_, 10, 1);
        return !mosquitto_want_write(client_);
      },
      kAcknowledge, 0ms);
}

void Client::on_message_cb(mosquitto*, void* self, const ::mosquitto_message* message) {
  // Read first, so that neither the copy nor a wait for lock_ adds to the arrival time.
  int64_t at = now_ns();
  auto* client = static_cast<Client*>(self);
  // Built with its length, because an MQTT payload may hold zero bytes.
  std::string payload(static_cast<const char*>(message->payload), message->payloadlen);
  // The kit's readiness probe and boatd's own probe of its subscription are
  // nothing a test asserts on.
  if (payload == kProbe || payload.rfind(kProbePrefix, 0) == 0) return;
  std::lock_guard lock(client->lock_);
  client->messages_.push_back({at, message->topic, std::move(payload), message->qos, message->retain});
}

// thread_ is the last member declared, so stop_ and sent_ are ready before the thread reads them.
// The client is held by reference and must outlive the stream. The sleep follows each publish, so
// the real interval is period plus the time publish() took.
CommandStream::CommandStream(Client& client, std::string command, std::chrono::milliseconds period)
    : thread_([&client, command = std::move(command), period, this] {
        while (!stop_.load()) {
          // A broker gone under way refuses the publish: not sent, and the stream goes on.
          try {
            client.publish(command);
            sent_.fetch_add(1);
          } catch (const std::runtime_error&) {
          }
          std::this_thread::sleep_for(period);
        }
      }) {}

void CommandStream::stop() {
  stop_.store(true);
  // The check lets the destructor call stop() again after an explicit one. The join can take up to
  // one period, as the sleep is not interrupted.
  if (thread_.joinable()) thread_.join();
}

}  // namespace kit
