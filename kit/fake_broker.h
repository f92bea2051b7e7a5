// A stand-in broker for the link's error paths: it listens on 127.0.0.1,
// answers each CONNECT and each SUBSCRIBE of a client with the bytes of its
// script (well formed or not), answers PINGREQ, and counts what it was sent.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kit {

struct FakeBrokerScript {
  std::string on_connect;    // sent once a CONNECT is read
  std::string on_subscribe;  // sent once a SUBSCRIBE is read
};

class FakeBroker {
 public:
  // Listens on port, or on a free port of the kit when port is 0.
  explicit FakeBroker(FakeBrokerScript script, int port = 0);
  ~FakeBroker() { stop(); }
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  int port() const { return port_; }
  int connects() const { return connects_.load(); }      // CONNECT packets read so far
  int subscribes() const { return subscribes_.load(); }  // SUBSCRIBE packets read so far
  // Closes the listener and every connection: the port is free again.
  void stop();

 private:
  struct Connection {
    int fd;
    std::string in;  // bytes read and not yet a whole packet
  };
  void run();
  // Reads what the connection sent; false once it is closed.
  bool serve(Connection& connection);

  FakeBrokerScript script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connects_{0};
  std::atomic<int> subscribes_{0};
  std::vector<Connection> connections_;  // the server thread's own
  std::thread thread_;
};

// MQTT 3.1.1 packets for scripts: a CONNACK with its return code, and a
// SUBACK for message id with one granted QoS (or 0x80, refused).
std::string connack(int return_code);
std::string suback(int message_id, int granted);

}  // namespace kit
