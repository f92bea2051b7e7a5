// Direction pins of the two motors, the start-up pin set and single-pin commands.
#include "pin.h"

#include <cstdio>

#include "gpio.h"

int Pin_left1 = 26;
int Pin_left2 = 24;
int Pin_right1 = 5;
int Pin_right2 = 7;

void setinit() {
  // Pin 0 is set up with the direction pins.
  const int startup_pins[] = {Pin_left2, Pin_left1, Pin_right1, Pin_right2, 0};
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

void pinvalue(int pin, int val) {
  pinMode(pin, OUTPUT);
  if (val == LOW) {
    std::printf("pin:%d 为低电平\n", pin);
    digitalWrite(pin, LOW);
  } else if (val == HIGH) {
    std::printf("pin:%d 为高电平\n", pin);
    digitalWrite(pin, HIGH);
  }
}
