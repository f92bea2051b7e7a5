// The pilot: the stepping thread, the requests, the link-loss action and the
// state and track topics. All of its state is under gPilotLock.
#include "pilot.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "board.h"
#include "boat_clocks.h"
#include "drive.h"
#include "fixes.h"
#include "heartbeat.h"
#include "publish.h"
#include "pilot_state.h"
#include "outliers.h"
#include "position.h"
#include "request_guard.h"
#include "presence.h"
#include "track.h"

namespace {

constexpr int kLeftForward = 1;  // motor command modes, as in a type 3 message
constexpr int kRightForward = 2;
// boatd's own heartbeat comes back to it through the broker once a second: a
// link whose round trip has not come back within this is down for the pilot,
// even while its connection looks up (a broker that hangs, a link that stalls).
constexpr double kEchoWaitS = 2;
constexpr double kEchoTimeoutS = kHeartbeatPeriodMs / 1000.0 + kEchoWaitS;

std::mutex gPilotLock;
PilotSettings gSettings;     // under gPilotLock
NavState gNav;               // under gPilotLock
Track gTrack;                // under gPilotLock
bool gHasHome = false;       // under gPilotLock
GeoPoint gHome;              // under gPilotLock
double gLastStateS = -1;     // under gPilotLock
double gLastTrackS = -1;     // under gPilotLock
bool gTrackChanged = false;  // under gPilotLock
// The state file: under gPilotLock. Home defaults to the first fix only on a
// first start (no state file at all): after a restart out on the water, the
// first fix is not home.
bool gHomeFromFirstFix = true;
bool gMemoryChanged = false;  // home or the track changed since the last write
double gLastMemoryS = -1;     // when the state was last handed to the writer
bool gStateOwed = false;      // the link came up: the state and track go out again
// Under gPilotLock: fixes the boat cannot have made are not taken. The latest
// one taken (valid false before the first; its times are the gate's), when
// the latest judged came, and whether the track has yet to see the one taken.
OutlierGate gGate;
NavFix gTaken;
unsigned long long gJudgedNumber = 0;  // the latest fix judged, by its number (0: none)
bool gTakenNew = false;
// The link: under gPilotLock.
bool gBrokerUp = false;
bool gBrokerWasUp = false;
bool gEchoSeen = false;      // boatd's heartbeat came back on this connection
double gBrokerProvenS = -1;  // when the broker link last showed it works
Presence gPresence;          // the remote pages there
double gLinkLostS = -1;      // since when the link is lost; -1 while it is not
bool gLinkActed = false;
RequestMemory gRequests;  // under gPilotLock: the ids of the requests taken
// Under gPilotLock: how long the fixes have been good (fixes.h), as fix_input
// last read it; -1 while the latest is not good.
double gGoodForS = -1;

std::atomic<bool> gRunning{false};
std::thread gThread;  // started and joined by pilot_start and pilot_stop alone
std::mutex gThreadLock;

double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Both motors at their levels, each as a motor command's element would do it,
// without its console line: the pilot prints its own start, arrival and end.
void drive(int left, int right) {
  if (keepRunning.load() == 0) return;  // the drive has stopped: its last writes were the 0s
  carry_out_motor_command(kLeftForward, left, false);
  carry_out_motor_command(kRightForward, right, false);
}

cJSON* point_json(const GeoPoint& point) {
  cJSON* object = cJSON_CreateObject();
  cJSON_AddNumberToObject(object, "latitude", point.latitude);
  cJSON_AddNumberToObject(object, "longitude", point.longitude);
  return object;
}

cJSON* points_json(const std::vector<GeoPoint>& points) {
  cJSON* array = cJSON_CreateArray();
  for (const GeoPoint& point : points) {
    cJSON* pair = cJSON_CreateArray();
    cJSON_AddItemToArray(pair, cJSON_CreateNumber(point.latitude));
    cJSON_AddItemToArray(pair, cJSON_CreateNumber(point.longitude));
    cJSON_AddItemToArray(array, pair);
  }
  return array;
}

std::string print_json(cJSON* object) {
  std::string text;
  if (char* printed = cJSON_PrintUnformatted(object)) {
    text = printed;
    cJSON_free(printed);
  }
  cJSON_Delete(object);
  return text;
}

// Under gPilotLock.
std::string state_json() {
  cJSON* state = cJSON_CreateObject();
  bool on = gNav.mode != NavMode::kOff;
  cJSON_AddStringToObject(state, "mode", nav_mode_name(gNav.mode));
  cJSON_AddItemToObject(state, "target", on ? point_json(gNav.route.back()) : cJSON_CreateNull());
  cJSON_AddItemToObject(state, "home", gHasHome ? point_json(gHome) : cJSON_CreateNull());
  bool known = on && gNav.distance_m >= 0;
  cJSON_AddItemToObject(state, "distance_m",
                        known ? cJSON_CreateNumber(std::round(gNav.distance_m * 10) / 10) : cJSON_CreateNull());
  // The way the run still goes: longer than distance_m on a route with corners.
  cJSON_AddItemToObject(state, "route_m",
                        known ? cJSON_CreateNumber(std::round(gNav.route_m * 10) / 10) : cJSON_CreateNull());
  cJSON_AddItemToObject(state, "bearing", known ? cJSON_CreateNumber(std::round(gNav.bearing)) : cJSON_CreateNull());
  // While on, a reason says why the run became a hold.
  cJSON_AddStringToObject(state, "reason", nav_end_reason(gNav.reason));
  cJSON_AddItemToObject(state, "route", points_json(on ? gNav.route : std::vector<GeoPoint>{}));
  // What the boat does when its link is lost, so that a page can say so.
  cJSON_AddStringToObject(state, "on_link_loss", kLinkLossWords[static_cast<size_t>(gSettings.on_link_loss)]);
  cJSON_AddNumberToObject(state, "link_loss_s", gSettings.link_loss_s);
  cJSON_AddNumberToObject(state, "under_way_s", gSettings.under_way_s);
  return print_json(state);
}

// Under gPilotLock.
std::string track_json() {
  cJSON* track = cJSON_CreateObject();
  cJSON_AddItemToObject(track, "points", points_json(track_points(gTrack)));
  return print_json(track);
}

// What a step or a request leaves to publish once the lock is let go: the
// broker link takes a lock of its own.
struct Publish {
  std::string state;
  std::string track;
  std::string memory;  // for the state file's writer
};

// A text that does not go is said by the link; the link's next going online
// has the state and the track sent again (pilot_link).
void publish(const Publish& out) {
  if (!out.state.empty()) mqtt_publish_subtopic(kPilotSubtopic, out.state.c_str(), kPilotQos, true);
  if (!out.track.empty()) mqtt_publish_subtopic(kTrackSubtopic, out.track.c_str(), kPilotQos, true);
  if (!out.memory.empty()) state_writer_submit(out.memory);
}

// Under gPilotLock: home and the track as the state file holds them.
std::string memory_text() {
  PilotMemory memory;
  memory.has_home = gHasHome;
  memory.home = gHome;
  memory.track = gTrack;
  gMemoryChanged = false;
  return encode_pilot_state(memory, state_clock(now_s()));
}

// Under gPilotLock: a run ends with both levels 0 and one line.
void end_run(NavEnd reason, const char* why, Publish* out) {
  if (gNav.mode == NavMode::kOff) return;
  gNav.mode = NavMode::kOff;
  gNav.reason = reason;
  gNav.route.clear();
  drive(0, 0);
  std::printf("boatd: pilot ended: %s\n", why);
  std::fflush(stdout);
  out->state = state_json();
}

// Under gPilotLock: the latest fix taken, as the navigation takes it, at now.
// A new fix is judged first: one the boat cannot have made is left out, and
// the fix taken before stands.
bool fix_input(double now, NavInput* input) {
  Position position;
  double age = 0;
  gGoodForS = -1;
  unsigned long long number = 0;
  if (!latest_fix(&position, &age, &gGoodForS, &number)) return false;
  double received = now - age;
  if (number != gJudgedNumber) {
    gJudgedNumber = number;
    GeoPoint where{position.latitude, position.longitude};
    double since = received - gGate.taken_s;
    FixVerdict verdict = outlier_check(gGate, where, received);
    // Said while a run steers by the fixes; an idle pilot keeps its track
    // clean without a word (a receiver's first fixes after a cold start jump).
    const bool steering = gNav.mode != NavMode::kOff;
    if (verdict == FixVerdict::kOutlier) {
      if (steering && gGate.left_out == 1)  // once for each run of fixes left out
        std::fprintf(stderr, "boatd: fix left out: %.0f m from the last one in %.1f s, faster than the boat goes\n",
                     distance_m(gTaken.position, where), since);
    } else {
      if (steering && verdict == FixVerdict::kJumpTaken)
        std::fprintf(stderr, "boatd: fix taken again: the receiver's fixes agree %.0f m from the last one taken\n",
                     distance_m(gTaken.position, where));
      gTaken.valid = true;
      gTaken.position = where;
      gTaken.has_velocity = position.has_speed && position.has_course;
      gTaken.speed = position.speed;
      gTaken.course = position.course;
      gTakenNew = true;
    }
  }
  if (!gTaken.valid) return false;
  input->has_fix = true;
  input->fix = gTaken;
  input->fix.age_s = now - taken_counts_from_s(gGate);
  return true;
}

// Under gPilotLock: the refusal of a run on a fix not good for good_fix_s, with what the receiver said.
void refuse_poor_fix() {
  Position position;
  latest_fix(&position, nullptr);
  char satellites[16] = "not known", hdop[16] = "not known";
  if (position.has_satellites) std::snprintf(satellites, sizeof satellites, "%d", position.satellites);
  if (position.has_hdop) std::snprintf(hdop, sizeof hdop, "%.1f", position.hdop);
  std::fprintf(stderr,
               "boatd: pilot request refused: fix poor: satellites %s, HDOP %s, quality %s, good for %.0f s of "
               "good_fix_s %g s\n",
               satellites, hdop, position.quality.empty() ? "not known" : position.quality.c_str(),
               gGoodForS < 0 ? 0 : std::floor(gGoodForS), gSettings.good_fix_s);
}

// Under gPilotLock: a new run of mode along route, from here.
bool start_run(NavMode mode, std::vector<GeoPoint> route, const GeoPoint& here, Publish* out) {
  if (gGoodForS < gSettings.good_fix_s) {
    refuse_poor_fix();
    return false;
  }
  NavEnd refusal = NavEnd::kNone;
  GeoPoint target = route.empty() ? here : route.back();
  if (!nav_start(gNav, mode, std::move(route), here, now_s(), gSettings, &refusal)) {
    std::fprintf(stderr, "boatd: pilot request refused: the target is farther than max_distance_m\n");
    return false;
  }
  gNav.distance_m = distance_m(here, target);
  gNav.route_m = route_length_m(here, gNav.route);
  gNav.bearing = bearing_deg(here, target);
  std::printf("boatd: pilot %s to %.6f,%.6f, %.0f m\n", nav_mode_name(mode), target.latitude, target.longitude,
              gNav.distance_m);
  std::fflush(stdout);
  gLastStateS = now_s();
  out->state = state_json();
  return true;
}

// Under gPilotLock: home, along the track or straight.
bool start_home(const GeoPoint& here, Publish* out) {
  if (!gHasHome && gHomeFromFirstFix) {
    std::fprintf(stderr, "boatd: pilot request refused: no home set and no fix yet\n");
    return false;
  }
  if (!gHasHome) {
    std::fprintf(stderr, "boatd: pilot request refused: no home known; set one with set_home\n");
    return false;
  }
  return start_run(NavMode::kHome, home_route(gTrack, gHome, gSettings.home_route, here, gSettings.max_distance_m),
                   here, out);
}

// A point in the request: kAbsent, or kGood with it in *point, or kBad.
enum class PointField { kAbsent, kGood, kBad };
PointField read_point(const cJSON* request, GeoPoint* point) {
  const cJSON* latitude = cJSON_GetObjectItem(request, "latitude");
  const cJSON* longitude = cJSON_GetObjectItem(request, "longitude");
  if (latitude == nullptr && longitude == nullptr) return PointField::kAbsent;
  if (!cJSON_IsNumber(latitude) || !cJSON_IsNumber(longitude)) return PointField::kBad;
  double lat = latitude->valuedouble;
  double lon = longitude->valuedouble;
  if (!on_earth(lat, lon)) return PointField::kBad;
  *point = GeoPoint{lat, lon};
  return PointField::kGood;
}

// Under gPilotLock: on_link_loss, once the link has been lost long enough.
// here: where the boat is, or null without a fresh fix good for good_fix_s.
void link_loss(double now, const GeoPoint* here, Publish* out) {
  if (gLinkLostS < 0 || gLinkActed || now - gLinkLostS < gSettings.link_loss_s) return;
  // Only a boat under way when the link went is taken on: a run of the pilot,
  // or a motor driven within under_way_s before. One at rest (moored, or left
  // idle) never starts its motors by itself.
  double driven = last_driven_s();
  bool under_way = gNav.mode != NavMode::kOff || (driven >= 0 && driven >= gLinkLostS - gSettings.under_way_s);
  if (gSettings.on_link_loss != LinkLossAction::kStop && !under_way) {
    gLinkActed = true;
    std::printf("boatd: link lost for %.0f s: the boat was not under way; the pilot stays off\n",
                gSettings.link_loss_s);
    std::fflush(stdout);
    return;
  }
  // Holding or going home needs a fresh good fix: they wait for one while the link stays lost.
  if (gSettings.on_link_loss != LinkLossAction::kStop && here == nullptr) return;
  gLinkActed = true;
  switch (gSettings.on_link_loss) {
    case LinkLossAction::kStop:
      // An idle pilot stays idle and silent: a boat that never uses it sees nothing new.
      if (gNav.mode == NavMode::kOff) break;
      std::printf("boatd: link lost for %.0f s: the pilot stops\n", gSettings.link_loss_s);
      end_run(NavEnd::kLinkLost, nav_end_reason(NavEnd::kLinkLost), out);
      break;
    case LinkLossAction::kHold:
      std::printf("boatd: link lost for %.0f s: the pilot holds here\n", gSettings.link_loss_s);
      start_run(NavMode::kHold, {*here}, *here, out);
      break;
    case LinkLossAction::kHome:
      std::printf("boatd: link lost for %.0f s: the pilot goes home\n", gSettings.link_loss_s);
      start_home(*here, out);
      break;
  }
  std::fflush(stdout);
}

// Under gPilotLock: whether the link counts as lost now, and since when: the
// broker link once up and then down or silent, since it last worked; the last
// remote gone without a word, since it was last heard.
void update_link(double now) {
  presence_expire(gPresence, now);
  double since = -1;
  bool broker_lost = gBrokerWasUp && (!gBrokerUp || (gEchoSeen && now - gBrokerProvenS > kEchoTimeoutS));
  if (broker_lost) since = gBrokerProvenS;
  if (gPresence.lost_since_s >= 0 && (since < 0 || gPresence.lost_since_s < since)) since = gPresence.lost_since_s;
  if (since < 0) {
    gLinkLostS = -1;
    gLinkActed = false;
  } else if (gLinkLostS < 0) {
    gLinkLostS = since;
  }
}

void step_loop() {
  auto next = std::chrono::steady_clock::now();
  const auto period = std::chrono::microseconds(1'000'000 / kPilotStepsPerSecond);
  while (gRunning.load()) {
    next += period;
    std::this_thread::sleep_until(next);
    pilot_step();
  }
}

// Under gPilotLock: whether the request is fresh and its id new, by the boat's
// clocks; else one line on standard error.
bool request_new(const cJSON* request) {
  const cJSON* id = cJSON_GetObjectItem(request, "id");
  const cJSON* sent = cJSON_GetObjectItem(request, "sent");
  const char* id_text = cJSON_IsString(id) ? id->valuestring : nullptr;
  const double sent_ms = cJSON_IsNumber(sent) ? sent->valuedouble : 0;
  const double* sent_given = cJSON_IsNumber(sent) ? &sent_ms : nullptr;
  RequestCheck check = request_check(&gRequests, id_text, sent_given, read_boat_clocks());
  if (check.verdict == RequestVerdict::kTake) return true;
  std::fputs(request_check_line(check, id_text).c_str(), stderr);
  return false;
}

}  // namespace

void pilot_configure(const PilotSettings& settings) {
  state_writer_stop();  // a writer of earlier settings finishes first
  std::lock_guard lock(gPilotLock);
  gSettings = settings;
  fix_gate({settings.min_satellites, settings.max_hdop, settings.good_fix_s, settings.fix_timeout});
  // From nothing: no run, no home, no track, no link seen yet.
  gNav = NavState{};
  gTrack = Track{};
  gHasHome = false;
  gLastStateS = gLastTrackS = -1;
  gTrackChanged = false;
  gBrokerUp = gBrokerWasUp = gEchoSeen = false;
  gBrokerProvenS = -1;
  gPresence = Presence{};
  gGate = OutlierGate{};
  gTaken = NavFix{};
  gJudgedNumber = 0;
  gTakenNew = false;
  gLinkLostS = -1;
  gLinkActed = false;
  gRequests.count = 0;
  gGoodForS = -1;
  // Home and the track from the state file, if there is one.
  PilotMemory memory;
  StateLoad load = settings.state_file.empty() ? StateLoad::kNoFile
                                               : load_pilot_state(settings.state_file, state_clock(now_s()), &memory);
  gHomeFromFirstFix = load == StateLoad::kNoFile;
  gHasHome = memory.has_home;
  gHome = memory.home;
  gTrack = std::move(memory.track);
  gMemoryChanged = false;
  gLastMemoryS = -1;
  gStateOwed = false;
  state_writer_start(settings.state_file);
}

int pilot_start(const PilotSettings& settings) {
  pilot_configure(settings);
  std::lock_guard lock(gThreadLock);
  if (gRunning.exchange(true)) return 0;
  try {
    gThread = std::thread(step_loop);
  } catch (const std::system_error& error) {
    gRunning.store(false);
    return error.code().value();
  }
  return 0;
}

void pilot_stop() {
  Publish out;
  {
    std::lock_guard lock(gPilotLock);
    end_run(NavEnd::kStopped, "stopped", &out);
  }
  {
    std::lock_guard lock(gThreadLock);
    if (gRunning.exchange(false) && gThread.joinable()) gThread.join();
  }
  // What changed since the last write goes to the file before boatd ends.
  {
    std::lock_guard lock(gPilotLock);
    if (gMemoryChanged) state_writer_submit(memory_text());
  }
  state_writer_stop();
}

void pilot_step() {
  Publish out;
  {
    std::lock_guard lock(gPilotLock);
    double now = now_s();
    NavInput input;
    input.now_s = now;
    bool has_fix = fix_input(now, &input);
    if (gTakenNew) {
      gTakenNew = false;
      if (!gHasHome && gHomeFromFirstFix) {  // where the boat was first seen: home until set_home
        gHome = input.fix.position;
        gHasHome = true;
        gMemoryChanged = true;
      }
      bool changed = track_add(gTrack, input.fix.position, now);
      gTrackChanged = changed || gTrackChanged;
      gMemoryChanged = changed || gMemoryChanged;
    }
    if (gStateOwed) {  // the link is up again: the retained state as it is now
      out.state = state_json();
      gTrackChanged = gTrackChanged || !gTrack.points.empty();
      gLastTrackS = -1;
      gStateOwed = false;
    }
    if (gTrackChanged && (gLastTrackS < 0 || now - gLastTrackS >= kTrackPeriodS)) {
      out.track = track_json();
      gTrackChanged = false;
      gLastTrackS = now;
    }
    if (gMemoryChanged && (gLastMemoryS < 0 || now - gLastMemoryS >= kPilotStateWritePeriodS)) {
      out.memory = memory_text();
      gLastMemoryS = now;
    }
    bool fresh = has_fix && input.fix.age_s <= gSettings.fix_timeout;
    update_link(now);
    bool ready = fresh && gGoodForS >= gSettings.good_fix_s;
    link_loss(now, ready ? &input.fix.position : nullptr, &out);
    // A fix that turned poor ends a run; a stale one is the navigation's (fix lost).
    if (fresh && gGoodForS < 0) end_run(NavEnd::kFixPoor, nav_end_reason(NavEnd::kFixPoor), &out);

    if (gNav.mode != NavMode::kOff) {
      NavMode before = gNav.mode;
      NavOutput levels = nav_step(gNav, input, gSettings);
      if (levels.end != NavEnd::kNone) {
        gNav.mode = before;  // end_run prints and publishes the end
        end_run(levels.end, nav_end_reason(levels.end), &out);
      } else {
        drive(levels.left, levels.right);
        if (levels.gave_up_route) {
          std::printf("boatd: pilot gave up a route point it did not close on: straight on to the target\n");
          std::fflush(stdout);
        }
        if (gNav.mode != before && gNav.reason == NavEnd::kTooLong) {
          std::printf("boatd: pilot ran too long: holding here\n");
          std::fflush(stdout);
          out.state = state_json();
          gLastStateS = now;
        } else if (gNav.mode != before) {
          std::printf("boatd: pilot arrived: holding within %.1f m\n", gSettings.radius_m);
          std::fflush(stdout);
          out.state = state_json();
          gLastStateS = now;
        } else if (now - gLastStateS >= kPilotStatePeriodS) {
          out.state = state_json();
          gLastStateS = now;
        }
      }
    }
  }
  publish(out);
}

void pilot_yield_to_stick() {
  Publish out;
  {
    std::lock_guard lock(gPilotLock);
    end_run(NavEnd::kStick, nav_end_reason(NavEnd::kStick), &out);
  }
  publish(out);
}

void pilot_request(const cJSON* request) {
  if (!cJSON_IsObject(request)) return;
  const cJSON* action_item = cJSON_GetObjectItem(request, "action");
  if (!cJSON_IsString(action_item) || action_item->valuestring == nullptr) return;
  const std::string action = action_item->valuestring;
  Publish out;
  {
    std::lock_guard lock(gPilotLock);
    if (action != "home" && action != "goto" && action != "hold" && action != "stop" && action != "set_home") {
      std::fprintf(stderr, "boatd: pilot request refused: unknown action\n");
      return;
    }
    // Stop is safe twice and always taken; any other runs at most once, and never late.
    if (action != "stop" && !request_new(request)) return;
    if (action == "stop") {
      end_run(NavEnd::kStopped, nav_end_reason(NavEnd::kStopped), &out);
    } else {
      GeoPoint point;
      PointField field = read_point(request, &point);
      NavInput input;
      bool fresh = fix_input(now_s(), &input) && input.fix.age_s <= gSettings.fix_timeout;
      if (field == PointField::kBad) {
        std::fprintf(stderr,
                     "boatd: pilot request refused: latitude and longitude must be numbers within 90 and 180\n");
      } else if (field == PointField::kAbsent && action == "goto") {
        std::fprintf(stderr, "boatd: pilot request refused: goto needs a latitude and a longitude\n");
      } else if (field == PointField::kAbsent && !fresh) {
        std::fprintf(stderr, "boatd: pilot request refused: no fix younger than fix_timeout\n");
      } else if (action == "set_home" && gNav.mode == NavMode::kHome) {
        // The run and its state agree on home: a new one is set once the run is over.
        std::fprintf(stderr, "boatd: pilot request refused: a run home is under way; stop it before set_home\n");
      } else if (action == "set_home") {
        gHome = field == PointField::kGood ? point : input.fix.position;
        gHasHome = true;
        gMemoryChanged = true;
        gLastMemoryS = -1;  // home is written at the next step, the track's period aside
        std::printf("boatd: pilot home set to %.6f,%.6f\n", gHome.latitude, gHome.longitude);
        std::fflush(stdout);
        out.state = state_json();
      } else if (!fresh) {
        std::fprintf(stderr, "boatd: pilot request refused: no fix younger than fix_timeout\n");
      } else if (action == "home") {
        start_home(input.fix.position, &out);
      } else {
        NavMode mode = action == "goto" ? NavMode::kGoto : NavMode::kHold;
        start_run(mode, {field == PointField::kGood ? point : input.fix.position}, input.fix.position, &out);
      }
    }
  }
  publish(out);
}

void pilot_link(bool up) {
  std::lock_guard lock(gPilotLock);
  double now = now_s();
  // Down: it last worked when its heartbeat last came back, or now, for a
  // broker that never echoes it (an access list that does not let boatd read it).
  if (up || !gEchoSeen) gBrokerProvenS = now;
  if (!up) gEchoSeen = false;
  gStateOwed = gStateOwed || (up && !gBrokerUp);
  gBrokerUp = up;
  gBrokerWasUp = gBrokerWasUp || up;
  update_link(now);
}

void pilot_echo() {
  std::lock_guard lock(gPilotLock);
  double now = now_s();
  gEchoSeen = true;
  gBrokerProvenS = now;
  update_link(now);
}

void pilot_remote(std::string_view id, std::string_view word) {
  std::lock_guard lock(gPilotLock);
  double now = now_s();
  presence_heard(gPresence, id, remote_word(word), now);
  update_link(now);
}

NavMode pilot_mode() {
  std::lock_guard lock(gPilotLock);
  return gNav.mode;
}

std::string pilot_state_json() {
  std::lock_guard lock(gPilotLock);
  return state_json();
}

std::string pilot_track_json() {
  std::lock_guard lock(gPilotLock);
  return track_json();
}
