// NMEA 0183 output of a multi-constellation GNSS receiver, built from a fix.
#include "sentences.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <iterator>

#include "angles.h"

namespace {

// A sentence is at most 82 characters, "$" and CR LF included.
constexpr int kMaxSentence = 82;
constexpr int kGsvSatellitesPerSentence = 4;
constexpr int kGsaSatelliteFields = 12;
// A satellite counts in the solution from this elevation up.
constexpr int kElevationMask = 10;
// Below this speed a receiver leaves the course empty: it is noise.
constexpr double kCourseMinKnots = 0.1;
constexpr double kMetresPerKilometre = 1000;
constexpr double kKmhPerKnot = kMetresPerNauticalMile / kMetresPerKilometre;
constexpr double kPdop = 1.42;
constexpr double kHdop = 0.79;
// Fewer satellites than this in the solution (a sky mostly blocked) give this HDOP.
constexpr int kFewSatellites = 6;
constexpr double kPoorHdop = 4.8;
// The satellites a poor sky keeps: four GPS satellites high up, the rest blocked.
constexpr int kPoorSkyPrns[] = {2, 13, 24, 5};
constexpr double kVdop = 1.18;
constexpr double kAntennaAltitudeM = 2.1;   // above mean sea level: on the water
constexpr double kGeoidSeparationM = 39.6;  // of the default start; fixed, for simplicity

// Printf into a text no longer than a sentence; the compiler checks the pattern.
__attribute__((format(printf, 1, 2))) std::string format(const char* pattern, ...) {
  char text[kMaxSentence + 1];
  va_list values;
  va_start(values, pattern);
  std::vsnprintf(text, sizeof text, pattern, values);
  va_end(values);
  return text;
}

std::string course_text(const ReceiverFix& fix) {
  return fix.speed_knots < kCourseMinKnots ? std::string() : format("%.2f", fix.course_degrees);
}

bool used_in_fix(const Satellite& satellite) { return satellite.snr > 0 && satellite.elevation >= kElevationMask; }

}  // namespace

int satellites_used(const std::vector<Constellation>& sky) {
  int used = 0;
  for (const Constellation& constellation : sky)
    for (const Satellite& satellite : constellation.satellites) used += used_in_fix(satellite) ? 1 : 0;
  return used;
}

double hdop_of(const std::vector<Constellation>& sky) {
  return satellites_used(sky) < kFewSatellites ? kPoorHdop : kHdop;
}

// $GNRMC,hhmmss.ss,status,lat,N/S,lon,E/W,speed kn,course,ddmmyy,magvar,E/W,mode
std::string gnrmc(const ReceiverFix& fix) {
  return nmea_sentence(format("GNRMC,%s,A,%s,%s,%.3f,%s,%s,,,A", nmea_time(fix.utc_ms).c_str(),
                              nmea_latitude(fix.latitude).c_str(), nmea_longitude(fix.longitude).c_str(),
                              fix.speed_knots, course_text(fix).c_str(), nmea_date(fix.utc_ms).c_str()));
}

// $GNVTG,course true,T,course magnetic,M,speed kn,N,speed km/h,K,mode
std::string gnvtg(const ReceiverFix& fix) {
  return nmea_sentence(format("GNVTG,%s,T,,M,%.3f,N,%.3f,K,A", course_text(fix).c_str(), fix.speed_knots,
                              fix.speed_knots * kKmhPerKnot));
}

// $GNGGA,hhmmss.ss,lat,N/S,lon,E/W,quality,satellites used,HDOP,altitude,M,geoid separation,M,age,station
std::string gngga(const ReceiverFix& fix, const std::vector<Constellation>& sky) {
  return nmea_sentence(format("GNGGA,%s,%s,%s,1,%02d,%.2f,%.1f,M,%.1f,M,,", nmea_time(fix.utc_ms).c_str(),
                              nmea_latitude(fix.latitude).c_str(), nmea_longitude(fix.longitude).c_str(),
                              satellites_used(sky), hdop_of(sky), kAntennaAltitudeM, kGeoidSeparationM));
}

// $GNGSA,mode,fix type,12 satellite fields,PDOP,HDOP,VDOP,system id
std::string gngsa(const Constellation& constellation, double hdop) {
  std::string body = "GNGSA,A,3";
  int fields = 0;
  for (const Satellite& satellite : constellation.satellites) {
    if (!used_in_fix(satellite) || fields == kGsaSatelliteFields) continue;
    body += format(",%02d", satellite.prn);
    ++fields;
  }
  for (; fields < kGsaSatelliteFields; ++fields) body += ",";
  body += format(",%.2f,%.2f,%.2f,%d", kPdop, hdop, kVdop, constellation.system_id);
  return nmea_sentence(body);
}

// $xxGSV,sentences,sentence number,satellites in view,{prn,elevation,azimuth,snr} up to four times
std::string gsv(const Constellation& constellation) {
  int count = static_cast<int>(constellation.satellites.size());
  int sentences = count == 0 ? 1 : (count + kGsvSatellitesPerSentence - 1) / kGsvSatellitesPerSentence;
  std::string out;
  for (int sentence = 0; sentence < sentences; ++sentence) {
    std::string body = format("%sGSV,%d,%d,%02d", constellation.talker, sentences, sentence + 1, count);
    for (int i = sentence * kGsvSatellitesPerSentence; i < count && i < (sentence + 1) * kGsvSatellitesPerSentence;
         ++i) {
      const Satellite& satellite = constellation.satellites[i];
      body += format(",%02d,%02d,%03d,", satellite.prn, satellite.elevation, satellite.azimuth);
      if (satellite.snr > 0) body += format("%02d", satellite.snr);
    }
    out += nmea_sentence(body);
  }
  return out;
}

std::string nmea_burst(const ReceiverFix& fix, const std::vector<Constellation>& sky) {
  std::string out = gnrmc(fix) + gnvtg(fix) + gngga(fix, sky);
  for (const Constellation& constellation : sky) out += gngsa(constellation, hdop_of(sky));
  for (const Constellation& constellation : sky) out += gsv(constellation);
  return out;
}

std::vector<Constellation> default_sky() {
  return {
      {"GP",
       1,
       {{2, 67, 121, 44},
        {5, 41, 302, 39},
        {7, 12, 47, 27},
        {13, 55, 190, 42},
        {15, 23, 261, 33},
        {18, 8, 333, 0},
        {20, 34, 88, 37},
        {24, 72, 6, 45},
        {29, 18, 155, 30}}},
      {"GL", 2, {{65, 49, 214, 38}, {66, 15, 279, 26}, {72, 61, 58, 41}, {73, 27, 130, 31}, {81, 5, 12, 0}}},
  };
}

std::vector<Constellation> poor_sky() {
  std::vector<Constellation> sky = default_sky();
  for (Constellation& constellation : sky)
    for (Satellite& satellite : constellation.satellites) {
      bool kept = std::string(constellation.talker) == "GP" &&
                  std::find(std::begin(kPoorSkyPrns), std::end(kPoorSkyPrns), satellite.prn) != std::end(kPoorSkyPrns);
      if (!kept) satellite.snr = 0;  // blocked: in view, not tracked
    }
  return sky;
}
