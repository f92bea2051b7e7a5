// Where positions come from. Each source (the serial receiver, gpsd) is one
// file behind this seam: started once from the [gnss] settings, run on the
// GNSS reader thread, and each of its fixes handed to publish_fix as a value.
#pragma once

#include "nmea.h"
#include "position.h"
#include "settings.h"

struct PositionSource {
  // Takes its settings and opens what it reads, on the main thread before the
  // reader starts; false when that failed (it has printed why; run tries again).
  bool (*start)(const GnssSettings& settings);
  // The reader thread's loop: hands each fix to publish_fix; returns after stop.
  void (*run)();
  // Asks run to return, from any thread.
  void (*stop)();
};

extern const PositionSource kSerialSource;  // serial.cpp
extern const PositionSource kGpsdSource;    // gpsd.cpp

// The source of a [gnss] source setting.
const PositionSource& source_for(GnssSource source);

// What a source's wait ended with.
enum class SourceWait { kReady, kTimeout, kStopped, kFailed };
// Waits up to timeout_ms (-1: for ever) for events on fd (-1: none, only the
// time) or a stop. revents: fd's events when kReady.
SourceWait source_wait(int fd, short events, int timeout_ms, short* revents = nullptr);
// The stop that source_wait sees (boatd's one stop flag); every source's stop calls it. Thread-safe.
void source_request_stop();
// Before a source runs again (tests start and stop one many times).
void source_clear_stop();
