// Test certificates, made with the openssl command in a scratch directory at
// test time: a CA, and certificates it signs for brokers and clients.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "harness.h"

namespace certs {

struct Pair {
  std::string cert, key;
};

inline void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// A self-signed CA named name in dir.
inline Pair make_ca(const std::string& dir, const std::string& name) {
  Pair ca{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=" + name +
      "' -keyout '" + ca.key + "' -out '" + ca.cert + "'");
  return ca;
}

// A certificate signed by ca, for the host name host (also its common name);
// with host "localhost" it also names 127.0.0.1. The key is mode 0600.
inline Pair make_cert(const std::string& dir, const Pair& ca, const std::string& name, const std::string& host) {
  Pair pair{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
  std::string san = "DNS:" + host + (host == "localhost" ? ",IP:127.0.0.1" : "");
  kit::write_file(dir + "/" + name + ".ext", "subjectAltName=" + san + "\n", 0644);
  run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=" + host + "' -keyout '" +
      pair.key + "' -out '" + dir + "/" + name + ".csr'");
  run("openssl x509 -req -days 2 -in '" + dir + "/" + name + ".csr' -CA '" + ca.cert + "' -CAkey '" + ca.key +
      "' -CAcreateserial -extfile '" + dir + "/" + name + ".ext' -out '" + pair.cert + "'");
  chmod(pair.key.c_str(), 0600);
  return pair;
}

// mosquitto listener lines for TLS on port with the given certificate.
inline std::string tls_listener(int port, const std::string& cafile, const Pair& broker,
                                bool require_certificate = false) {
  return "listener " + std::to_string(port) + " 127.0.0.1\ncafile " + cafile + "\ncertfile " + broker.cert +
         "\nkeyfile " + broker.key + "\nrequire_certificate " + (require_certificate ? "true" : "false") + "\n";
}

}  // namespace certs
