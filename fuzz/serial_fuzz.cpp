// libFuzzer target: a serial byte stream through the line assembly, the RMC
// scan and the choice of one fix per time, in reads of random sizes as the
// port delivers them.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nmea.h"
#include "position.h"
#include "serial.h"

namespace {

// The standard error that the run started with: -close_fd_mask closes the
// target's own, which the system under test fills with its messages.
int gReportFd = STDERR_FILENO;

void require(bool holds, const char* what) {
  if (holds) return;
  dprintf(gReportFd, "invariant broken: %s\n", what);
  std::abort();
}

bool bounded(const char* text, size_t capacity) { return std::memchr(text, '\0', capacity + 1) != nullptr; }

// Lines the assembly has handed over in the current feeding.
std::vector<std::string>* gLines = nullptr;

FixChoice gChoice{};

void check_scan(const char* line) {
  RmcFix fields;
  std::memset(&fields, 0x5a, sizeof fields);  // no NUL: a field left unterminated shows
  RmcOutcome outcome = parse_rmc(line, fields);
  if (outcome == RmcOutcome::NotScanned) return;
  require(bounded(fields.time, kTimeChars) && fields.time[0] != '\0', "time field");
  require(bounded(fields.latitude, kCoordinateChars) && fields.latitude[0] != '\0', "latitude over its capacity");
  require(bounded(fields.longitude, kCoordinateChars) && fields.longitude[0] != '\0', "longitude over its capacity");
  require(std::strchr(fields.latitude, ',') == nullptr && std::strchr(fields.longitude, ',') == nullptr,
          "a comma inside a field");
  require(nmea_checksum_ok(line), "a sentence with a bad checksum was scanned");
  require((outcome == RmcOutcome::Fix) == (fields.status == 'A'), "outcome and status disagree");
  require(bounded(fields.date, kDateChars) && bounded(fields.talker, kTalkerChars), "date or talker");
  require(!fields.has_speed || (std::isfinite(fields.speed_knots) && fields.speed_knots >= 0), "speed");
  require(!fields.has_course || (fields.course_degrees >= 0 && fields.course_degrees <= 360), "course");
  require(std::memchr(line, kNulInLine, std::strlen(line)) == nullptr, "a line with a NUL in it was scanned");
  Position position;
  if (position_from_rmc(fields, &position)) {
    require(on_earth(position.latitude, position.longitude), "position out of range");
    require(!position_json(position).empty(), "position without its JSON");
    Fix fix;
    require(fix_from_rmc(fields, &fix) && std::strcmp(fix.latitude, fields.latitude) == 0 &&
                std::strcmp(fix.longitude, fields.longitude) == 0,
            "a fix's texts are not the sentence's");
  }
  if (outcome != RmcOutcome::Fix) return;
  RmcFix out[kMaxFixesOut];
  int count = choose_fix(gChoice, fields, out);
  require(count >= 0 && count <= kMaxFixesOut, "fixes out of a choice");
}

void on_line(const char* line) {
  require(bounded(line, kLineMaxChars), "line longer than the line buffer");
  gLines->emplace_back(line);
  if (is_rmc(line)) check_scan(line);
}

// Feeds the stream in reads of 1 to kReadSize bytes, each from a buffer of
// exactly its size, so that a read past a chunk is an ASan finding.
std::vector<std::string> feed(const uint8_t* stream, size_t size, uint32_t seed) {
  std::vector<std::string> lines;
  gLines = &lines;
  SerialLine line{};
  for (size_t at = 0; at < size;) {
    seed = seed * 1103515245u + 12345u;
    size_t chunk = 1 + (seed >> 16) % kReadSize;
    if (chunk > size - at) chunk = size - at;
    std::vector<char> read(stream + at, stream + at + chunk);
    serial_feed(line, read.data(), static_cast<int>(chunk), on_line);
    require(line.index >= 0 && line.index <= kLineMaxChars, "line index out of range");
    at += chunk;
  }
  gLines = nullptr;
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gReportFd = dup(STDERR_FILENO);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks how the stream is cut into reads; the rest is the stream.
  uint32_t seed = data[0];
  std::vector<std::string> in_reads = feed(data + 1, size - 1, seed);
  // A sentence split across reads is joined: any cutting gives the same lines.
  std::vector<std::string> cut_otherwise = feed(data + 1, size - 1, seed ^ 0x9e3779b9u);
  require(in_reads == cut_otherwise, "lines depend on how the stream was cut into reads");
  return 0;
}
