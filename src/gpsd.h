// Positions from a running gpsd (source = gpsd) instead of the serial port:
// gpsd shares one receiver among boatd, the time service and chart plotters.
#pragma once

#include <ctime>

#include "nmea.h"

// The fix of a gpsd report, as a valid RMC with the receiver's texts would
// carry it: time hhmmss.sss, date ddmmyy, latitude ddmm.mmmmm and longitude
// dddmm.mmmmm with their hemispheres. Pure.
RmcFix fix_from_report(double latitude, double longitude, const timespec& time);
// Connects to gpsd at host:port, again with a back-off whenever it is not
// there or goes, and publishes each report with a 2D or 3D fix. Never returns.
[[noreturn]] void gpsd_receive(const char* host, int port);
