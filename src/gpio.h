// The board's GPIO library as boatd uses it: wiringPi's C interface.
// On the board these come from libwiringPi; elsewhere from gpio.cpp, the stand-in.
#pragma once

extern "C" {

constexpr int OUTPUT = 1;
constexpr int PWM_OUTPUT = 2;
constexpr int LOW = 0;
constexpr int HIGH = 1;

// Selects the library's own pin numbering; -1 on failure.
int wiringPiSetup(void);
void pinMode(int pin, int mode);
void digitalWrite(int pin, int value);
void pwmWrite(int pin, int value);
// Per-pin PWM clock divisor and range.
void pwmSetClock(int pin, int divisor);
void pwmSetRange(int pin, unsigned int range);
}
