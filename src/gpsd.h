// Positions from a running gpsd (source = gpsd) instead of the serial port:
// gpsd shares one receiver among boatd, the time service and chart plotters.
// The gpsd position source (kGpsdSource, source.h).
#pragma once

#include <ctime>

#include "position.h"

// The fix of a gpsd report: its position, and the console's and command
// topic's texts as a receiver's would read: time hhmmss.sss, latitude
// ddmm.mmmmm and longitude dddmm.mmmmm. False for a position off the earth
// (out of range, not finite). Pure.
bool fix_from_report(double latitude, double longitude, const timespec& time, Fix* fix);
// The receiver's word on the fix as gpsd reports it: its status (gps.h's
// STATUS_*) as a quality of gga_quality_name's, the satellites used (0: not
// known), the HDOP and eph (not finite: not known). Pure.
void quality_from_report(int status, int satellites_used, double hdop, double eph, Position* position);
