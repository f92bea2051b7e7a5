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
#include "drive.h"
#include "fixes.h"
#include "mqttjson.h"
#include "outliers.h"
#include "position.h"
#include "track.h"

namespace {

constexpr int kLeftForward = 1;  // motor command modes, as in a type 3 message
constexpr int kRightForward = 2;

std::mutex gPilotLock;
PilotSettings gSettings;     // under gPilotLock
NavState gNav;               // under gPilotLock
Track gTrack;                // under gPilotLock
bool gHasHome = false;       // under gPilotLock
GeoPoint gHome;              // under gPilotLock
double gLastStateS = -1;     // under gPilotLock
double gLastTrackS = -1;     // under gPilotLock
bool gTrackChanged = false;  // under gPilotLock
// Under gPilotLock: fixes the boat cannot have made are not taken. The latest
// one taken (valid false before the first; its times are the gate's), when
// the latest judged came, and whether the track has yet to see the one taken.
OutlierGate gGate;
NavFix gTaken;
double gJudgedS = -1;
bool gTakenNew = false;
// The link: under gPilotLock.
bool gBrokerUp = false;
bool gBrokerWasUp = false;
bool gRemoteOffline = false;
bool gRemoteWasOnline = false;
double gLinkLostS = -1;  // since when the link is lost; -1 while it is not
bool gLinkActed = false;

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
  cJSON_AddItemToObject(state, "bearing", known ? cJSON_CreateNumber(std::round(gNav.bearing)) : cJSON_CreateNull());
  cJSON_AddStringToObject(state, "reason", on ? "" : nav_end_reason(gNav.reason));
  cJSON_AddItemToObject(state, "route", points_json(on ? gNav.route : std::vector<GeoPoint>{}));
  return print_json(state);
}

// What a step or a request leaves to publish once the lock is let go: the
// broker link takes a lock of its own.
struct Publish {
  std::string state;
  std::string track;
};

void publish(const Publish& out) {
  if (!out.state.empty()) mqtt_publish_subtopic(kPilotSubtopic, out.state.c_str(), kPilotQos, true);
  if (!out.track.empty()) mqtt_publish_subtopic(kTrackSubtopic, out.track.c_str(), kPilotQos, true);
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
  if (!latest_fix(&position, &age)) return false;
  double received = now - age;
  if (std::fabs(received - gJudgedS) > 1e-3) {
    gJudgedS = received;
    GeoPoint where{position.latitude, position.longitude};
    double since = received - gGate.taken_s;
    FixVerdict verdict = outlier_check(gGate, where, received);
    if (verdict == FixVerdict::kOutlier) {
      if (gGate.left_out == 1)  // once for each run of fixes left out
        std::fprintf(stderr, "boatd: fix left out: %.0f m from the last one in %.1f s, faster than the boat goes\n",
                     distance_m(gTaken.position, where), since);
    } else {
      if (verdict == FixVerdict::kJumpTaken)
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

// Under gPilotLock: a new run of mode along route, from here.
bool start_run(NavMode mode, std::vector<GeoPoint> route, const GeoPoint& here, Publish* out) {
  NavEnd refusal = NavEnd::kNone;
  GeoPoint target = route.empty() ? here : route.back();
  if (!nav_start(gNav, mode, std::move(route), here, now_s(), gSettings, &refusal)) {
    std::fprintf(stderr, "boatd: pilot request refused: the target is farther than max_distance_m\n");
    return false;
  }
  gNav.distance_m = distance_m(here, target);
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
  if (!gHasHome) {
    std::fprintf(stderr, "boatd: pilot request refused: no home set and no fix yet\n");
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
// here: where the boat is, or null without a fresh fix.
void link_loss(double now, const GeoPoint* here, Publish* out) {
  if (gLinkLostS < 0 || gLinkActed || now - gLinkLostS < gSettings.link_loss_s) return;
  // Holding or going home needs a fresh fix: they wait for one while the link stays lost.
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

// Under gPilotLock: whether the link counts as lost now.
void update_link() {
  bool lost = (gBrokerWasUp && !gBrokerUp) || gRemoteOffline;
  if (!lost) {
    gLinkLostS = -1;
    gLinkActed = false;
  } else if (gLinkLostS < 0) {
    gLinkLostS = now_s();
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

}  // namespace

void pilot_configure(const PilotSettings& settings) {
  std::lock_guard lock(gPilotLock);
  gSettings = settings;
  // From nothing: no run, no home, no track, no link seen yet.
  gNav = NavState{};
  gTrack = Track{};
  gHasHome = false;
  gLastStateS = gLastTrackS = -1;
  gTrackChanged = false;
  gGate = OutlierGate{};
  gTaken = NavFix{};
  gJudgedS = -1;
  gTakenNew = false;
  gBrokerUp = gBrokerWasUp = gRemoteOffline = gRemoteWasOnline = false;
  gLinkLostS = -1;
  gLinkActed = false;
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
  std::lock_guard lock(gThreadLock);
  if (gRunning.exchange(false) && gThread.joinable()) gThread.join();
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
      if (!gHasHome) {  // where the boat was first seen: home until set_home
        gHome = input.fix.position;
        gHasHome = true;
      }
      gTrackChanged = track_add(gTrack, input.fix.position, now) || gTrackChanged;
    }
    if (gTrackChanged && (gLastTrackS < 0 || now - gLastTrackS >= kTrackPeriodS)) {
      cJSON* track = cJSON_CreateObject();
      cJSON_AddItemToObject(track, "points", points_json(track_points(gTrack)));
      out.track = print_json(track);
      gTrackChanged = false;
      gLastTrackS = now;
    }
    bool fresh = has_fix && input.fix.age_s <= gSettings.fix_timeout;
    link_loss(now, fresh ? &input.fix.position : nullptr, &out);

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
        if (gNav.mode != before) {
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
      } else if (action == "set_home") {
        gHome = field == PointField::kGood ? point : input.fix.position;
        gHasHome = true;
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
  gBrokerUp = up;
  gBrokerWasUp = gBrokerWasUp || up;
  update_link();
}

void pilot_remote(bool online) {
  std::lock_guard lock(gPilotLock);
  // A retained "offline" from an earlier session, before the remote came online in this run, is no lost link.
  gRemoteWasOnline = gRemoteWasOnline || online;
  gRemoteOffline = gRemoteWasOnline && !online;
  update_link();
}

NavMode pilot_mode() {
  std::lock_guard lock(gPilotLock);
  return gNav.mode;
}

std::string pilot_state_json() {
  std::lock_guard lock(gPilotLock);
  return state_json();
}
