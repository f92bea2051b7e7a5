// Direction pins of the two motors (board.h's), the start-up pin set and
// single-pin commands.
#pragma once

// Makes the direction pins and pin 0 outputs driven low; prints "INIT OK!!".
void setinit();

// Each writes the motor's pin 1, then its pin 2. Left and right are mirrored.
void leftFront();
void leftBack();
void rightFront();
void rightBack();

// One element of a pin command: a motor's PWM pin is refused with one line on
// standard error and left alone; any other pin becomes an output, val 0 drives
// it low, 1 high, anything else nothing more.
void pinvalue(int pin, int val);
