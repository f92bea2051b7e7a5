// Discovery of the machine's IPv4 address text.
#include "ip.h"

char ip_address[kIpAddressSize] = {};

int ipaddr() { return 0; }
