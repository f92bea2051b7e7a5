// Direction pins of the two motors, the start-up pin set and single-pin commands.
#include "pin.h"

#include <cstdio>

#include "board.h"
#include "gpio.h"

void setinit() {
  // Pin 0 is set up with the direction pins.
  const int startup_pins[] = {kLeftPin2, kLeftPin1, kRightPin1, kRightPin2, kStartupLowPin};
  for (int pin : startup_pins) {
    pinMode(pin, OUTPUT);
    digitalWrite(pin, LOW);
  }
  std::printf("INIT OK!!\n");
}

static void drive_direction(int pin1, int level1, int pin2, int level2) {
  digitalWrite(pin1, level1);
  digitalWrite(pin2, level2);
}

// Forward is pin 1 low, pin 2 high on the left; mirrored on the right.
void leftFront() { drive_direction(kLeftPin1, LOW, kLeftPin2, HIGH); }
void leftBack() { drive_direction(kLeftPin1, HIGH, kLeftPin2, LOW); }
void rightFront() { drive_direction(kRightPin1, HIGH, kRightPin2, LOW); }
void rightBack() { drive_direction(kRightPin1, LOW, kRightPin2, HIGH); }

// Why a pin command may not take the pin, or null. A PWM pin made a plain
// output stays at its level: the worker's pwmWrite no longer reaches it, so
// the drive window could never stop that motor.
static const char* refusal(int pin) {
  if (pin == kLeftPwmPin) return "it is the left motor's PWM pin";
  if (pin == kRightPwmPin) return "it is the right motor's PWM pin";
  return nullptr;
}

void pinvalue(int pin, int val) {
  if (const char* why = refusal(pin)) {
    std::fprintf(stderr, "boatd: pin command for pin %d refused: %s\n", pin, why);
    return;
  }
  pinMode(pin, OUTPUT);
  if (val == LOW) {
    std::printf("pin:%d 为低电平\n", pin);
    digitalWrite(pin, LOW);
  } else if (val == HIGH) {
    std::printf("pin:%d 为高电平\n", pin);
    digitalWrite(pin, HIGH);
  }
}
