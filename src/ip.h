// Discovery of the machine's IPv4 address text.
#pragma once

constexpr int kIpAddressSize = 16;  // "255.255.255.255" and its NUL
// Dotted-decimal text, empty when none was found. Written once by ipaddr
// during start-up; read by main for the start-up publish.
extern char ip_address[kIpAddressSize];

// Fills ip_address with the last IPv4 address of the interface list, the
// loopback and interfaces that are down included, and prints it; -1 when
// the list cannot be obtained.
int ipaddr();
