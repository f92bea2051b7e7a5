// The GNSS serial port and the GNRMC reader.
#pragma once

#include <termios.h>

// The GNSS port; -1 when it failed to open. Written once by serial_Init on
// the main thread before the reader thread starts; read by the reader.
extern int fd;

// Opens and configures the port; the descriptor, or -1.
int init_serial(const char* path, speed_t speed);
// Opens the build's GNSS device into fd; -1 on failure.
int serial_Init();
// The reader's loop; never returns.
void serial_Receive();
// Scans one assembled line, prints the fix and publishes it.
void parse_gnrmc(const char* line);
