// boatd: start-up in its fixed order, the GPS reader's entry, and the end.
#include "main.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "commands.h"
#include "drive.h"
#include "gpio.h"
#include "gpio_map.h"
#include "heartbeat.h"
#include "ip.h"
#include "mqttjson.h"
#include "pilot.h"
#include "pin.h"
#include "serial.h"
#include "service.h"
#include "settings.h"
#include "stop.h"

namespace {

// A thread that cannot start ends boatd at once (error: pthread_create's).
void end_unless_started(int error) {
  if (error == 0) return;
  std::fprintf(stderr, "Failed to create thread 1: %s\n", std::strerror(error));
  _exit(1);
}

// The link's news, to the pilot, which times the link itself.
void on_link_event(LinkEvent event) {
  switch (event) {
    case LinkEvent::kOnline:
      pilot_link(true);
      break;
    case LinkEvent::kLost:
      pilot_link(false);
      break;
    case LinkEvent::kEcho:
      pilot_echo();
      break;
  }
}

// A pin the kernel no longer takes: the orderly stop, as for a stop signal
// (process-directed, so the stop thread takes it).
void stop_on_gpio_failure() { kill(getpid(), SIGTERM); }

}  // namespace

void* usar_Receive(void*) {
  std::printf("serial receive runing");
  std::fflush(stdout);
  serial_Receive();
  return nullptr;
}

int main() {
  gStart = time(nullptr);
  gStartMonotonic = monotonic_seconds();
  // Standard output is flushed at the end of each event that prints (a start-up
  // step, a message, a sentence), so a pipe or the journal gets the texts as
  // they happen, each event's lines in one write rather than one per line.
  std::setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
  // While main is alone, so every thread it starts inherits the mask; a stop
  // signal that comes from here on waits for the stop thread.
  block_stop_signals();

  // Read once; each unit takes its section. A refused file: no broker ever.
  Settings settings;
  if (!read_settings(BOATD_CONFIG_FILE, &settings)) return 1;
  // Without this thread boatd could no longer be stopped in order.
  end_unless_started(start_stop_thread());
  start_service_watch();

  mosquitto_lib_init();
  // The link is transport: commands go to the command handler, the link's
  // state and each page's presence to the pilot.
  mqtt_set_callbacks({.on_message = on_message, .on_remote = pilot_remote, .on_event = on_link_event});
  service_waiting_for_broker(true);
  BrokerLink link = mqtt_Init(settings.broker);
  service_waiting_for_broker(false);
  if (link == BrokerLink::kNone) {
    // A boat without a broker takes no command and reports nothing: a failure
    // for the service manager to show (and to start boatd again), not a boat
    // that seems to run. Its reason is on standard error already.
    mosquitto_lib_cleanup();
    return 1;
  }
  // -1 only for a port that cannot be opened yet: the reader tries again.
  serial_Init(settings.gnss);
  ipaddr();
  mqtt_set_address(ip_address);
  std::fflush(stdout);
  mqtt_wirte(ip_address);

  // A stop that came during start-up ends boatd from the stop thread, before
  // any pin is touched.
  if (!begin_pin_setup()) {
    for (;;) pause();
  }
  gpio_set_map(settings.gpio);
  gpio_on_failure(stop_on_gpio_failure);
  if (wiringPiSetup() == -1) {
    std::printf("pin set fail\n");
    std::fflush(stdout);
    _exit(1);
  }
  setinit();
  std::fflush(stdout);
  setup_pwm_pins();

  end_unless_started(start_workers());
  end_unless_started(pilot_start(settings.pilot));
  pthread_t reader;
  end_unless_started(pthread_create(&reader, nullptr, usar_Receive, nullptr));
  pthread_t heartbeat;
  end_unless_started(pthread_create(&heartbeat, nullptr, heartbeat_function, nullptr));
  service_ready();

  if (!stop_requested()) mqtt_loop();
  network_loop_ended();
  service_stopping();

  mqtt_destroy();
  mosquitto_lib_cleanup();

  // However the loop ended: both motors at 0 (done already after a stop
  // signal). A worker that has not ended stays behind: the process ends at
  // once, without the clean-up that the thread could still meet; one hung
  // in its write is a failure.
  WorkersStop workers = stop_workers();
  pilot_stop();
  wait_for_the_stop();
  if (workers != WorkersStop::kEnded) {
    std::fflush(stdout);
    _exit(workers == WorkersStop::kHung ? 1 : 0);
  }
  return 0;
}
