// Direction pins of the two motors, the start-up pin set and single-pin commands.
#include "pin.h"

#include <cstdio>

#include "board.h"
#include "drive.h"
#include "gpio.h"

int Pin_left1 = kLeftPin1;
int Pin_left2 = kLeftPin2;
int Pin_right1 = kRightPin1;
int Pin_right2 = kRightPin2;

void setinit() {
  // Pin 0 is set up with the direction pins.
  const int startup_pins[] = {Pin_left2, Pin_left1, Pin_right1, Pin_right2, kStartupLowPin};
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
void leftFront() { drive_direction(Pin_left1, LOW, Pin_left2, HIGH); }
void leftBack() { drive_direction(Pin_left1, HIGH, Pin_left2, LOW); }
void rightFront() { drive_direction(Pin_right1, HIGH, Pin_right2, LOW); }
void rightBack() { drive_direction(Pin_right1, LOW, Pin_right2, HIGH); }

// Why a pin command may not take the pin, or null. A PWM pin made a plain
// output stays at its level: the worker's pwmWrite no longer reaches it, so
// the drive window could never stop that motor.
static const char* refusal(int pin) {
  if (pin == gLeftPwmPin) return "it is the left motor's PWM pin";
  if (pin == gRightPwmPin) return "it is the right motor's PWM pin";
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
