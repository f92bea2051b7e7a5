/* A minimal libwiringPi for the link test: the six operations boatd uses,
 * with the C interface of src/gpio.h, and nothing else exported. Each call
 * appends "<operation> <args>" to the file named by WIRINGPI_LINK_TRACE, so
 * the test sees which library a program's calls reached. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

static void trace(const char *line, int len) {
  const char *path = getenv("WIRINGPI_LINK_TRACE");
  if (path == NULL || len <= 0) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t ignored = write(fd, line, (size_t)len); /* one write: whole lines from every thread */
  (void)ignored;
  close(fd);
}

static void trace2(const char *operation, int a, long long b) {
  char line[96];
  trace(line, snprintf(line, sizeof line, "%s %d %lld\n", operation, a, b));
}

EXPORT int wiringPiSetup(void) {
  trace("wiringPiSetup\n", 14);
  return 0;
}
EXPORT void pinMode(int pin, int mode) { trace2("pinMode", pin, mode); }
EXPORT void digitalWrite(int pin, int value) { trace2("digitalWrite", pin, value); }
EXPORT void pwmWrite(int pin, int value) { trace2("pwmWrite", pin, value); }
EXPORT void pwmSetClock(int pin, int divisor) { trace2("pwmSetClock", pin, divisor); }
EXPORT void pwmSetRange(int pin, unsigned int range) { trace2("pwmSetRange", pin, range); }
