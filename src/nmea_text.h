// NMEA 0183 text as a receiver writes it: the checksum, a sentence's frame,
// the time and date fields and a position's degrees and minutes. Pure; the simulated receiver and the
// test kit write their sentences with it, and the parser checks sums with it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// XOR of every character between "$" and "*".
uint8_t nmea_checksum(std::string_view body);
// "$" body "*" two hex digits (upper case unless lower_case), CR LF.
std::string nmea_sentence(std::string_view body, bool lower_case = false);
// "hhmmss.ss" and "ddmmyy" of a time in UTC, milliseconds since the epoch.
std::string nmea_time(int64_t utc_ms);
std::string nmea_date(int64_t utc_ms);
// "ddmm.mmmmm" or "dddmm.mmmmm" of a coordinate's magnitude: whole degrees
// with degree_digits digits, minutes to 5 decimals (59.999996' is the next degree).
constexpr int kLatitudeDegreeDigits = 2;
constexpr int kLongitudeDegreeDigits = 3;
std::string nmea_coordinate(double degrees, int degree_digits);
// "ddmm.mmmmm,N" and "dddmm.mmmmm,E": the coordinate and its hemisphere letter.
std::string nmea_latitude(double degrees);
std::string nmea_longitude(double degrees);
