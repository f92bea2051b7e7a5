// The GNSS serial port and the GNRMC reader.
#include "serial.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

int fd = -1;

int init_serial(const char* path, speed_t) {
  int port = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (port < 0) {
    std::perror("open serial port");
    return -1;
  }
  return port;
}

int serial_Init() {
  fd = init_serial(BOATD_SERIAL_DEVICE, B9600);
  if (fd == -1) return -1;
  std::printf("Serial communication started...\n");
  return 0;
}

void serial_Receive() {
  for (;;) sleep(3);
}

void parse_gnrmc(const char*) {}
