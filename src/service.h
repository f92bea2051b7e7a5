// Under systemd (NOTIFY_SOCKET set): readiness, start timeout extensions while
// the first broker connect waits, and watchdog pings gated on both motor
// workers' ticks. Outside systemd every call does nothing.
#pragma once

// Starts the service watch thread; a failure is one line on standard error
// and boatd goes on (under a watchdog the manager then ends it).
void start_service_watch();
// main, around its first broker connect, which may block for minutes.
void service_waiting_for_broker(bool waiting);
// main, once both workers run: READY=1, and the pings follow the workers' ticks.
void service_ready();
// main, once the network loop has returned.
void service_stopping();
