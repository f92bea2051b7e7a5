// The IPv4 address report, each case in a network namespace of its own so
// the interface list is known, and its start-up publish through a real broker.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "unit_broker.h"
#include "ip.h"
#include "mqttjson.h"

using namespace harness;

namespace {

struct Ipaddr : ClientOnBroker {};

struct Report {
  int result = 0;
  std::string out, err, published;
  bool namespace_made = false;
};

// Runs ipaddr on a thread of its own in a fresh network namespace (the
// namespace is per thread), after the ip commands have set it up there.
Report ipaddr_in_namespace(const std::vector<std::string>& ip_commands) {
  Report report;
  std::thread([&] {
    if (unshare(CLONE_NEWNET) != 0) return;
    for (const auto& command : ip_commands)
      if (std::system(("ip " + command).c_str()) != 0) return;
    report.namespace_made = true;
    ip_address[0] = '\0';
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    report.result = ipaddr();
    report.out = testing::internal::GetCapturedStdout();
    report.err = testing::internal::GetCapturedStderr();
  }).join();
  return report;
}

}  // namespace

TEST_F(Ipaddr, LastIpv4EntryPrintedAndPublishedAsItsBytes) {
  struct Case {
    const char* name;
    std::vector<std::string> commands;
    std::string address;
  } cases[] = {
      {"no IPv4 address at all", {}, ""},
      {"only the loopback", {"link set lo up"}, "127.0.0.1"},
      {"several addresses, a secondary last, the interface down",
       {"link set lo up", "addr add 192.0.2.1/24 dev lo", "addr add 198.51.100.7/24 dev lo",
        "addr add 192.0.2.2/24 dev lo", "link set lo down"},
       "192.0.2.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Report report = ipaddr_in_namespace(c.commands);
    ASSERT_TRUE(report.namespace_made);
    EXPECT_EQ(report.result, 0);
    EXPECT_EQ(report.out, "ip:" + c.address + "\n");
    EXPECT_EQ(report.err, "");
    EXPECT_EQ(std::string(ip_address), c.address);

    // What start-up does next: the payload is the text's bytes, none for no text.
    listener->clear();
    mqtt_wirte(ip_address);
    ASSERT_TRUE(kit::wait_for([&] { return !listener->messages().empty(); }));
    EXPECT_EQ(listener->messages(), std::vector<std::string>{c.address});
  }
}

TEST(IpaddrDeathTest, ListNotObtainedIsOneLineOnStandardErrorAndNothingElse) {
  EXPECT_EXIT(
      {
        // No descriptor left for the netlink socket that the list needs.
        int printed[2];
        if (pipe(printed) != 0) _exit(2);
        std::fflush(stdout);
        dup2(printed[1], STDOUT_FILENO);
        fcntl(printed[0], F_SETFL, O_NONBLOCK);
        std::strcpy(ip_address, "192.0.2.9");
        rlimit none{};  // no braces with commas: this is a macro argument
        if (setrlimit(RLIMIT_NOFILE, &none) != 0) _exit(2);
        int result = ipaddr();
        std::fflush(stdout);
        char byte;
        bool wrote_out = read(printed[0], &byte, 1) > 0;
        _exit(result == -1 && !wrote_out && std::strcmp(ip_address, "192.0.2.9") == 0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), testing::Eq(std::string("getifaddrs() error: Too many open files\n")));
}
