// The pilot's state file: its text, read at start, written atomically.
#include "pilot_state.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "position.h"

namespace {

// Turns the home point and the track into one line of JSON and back, and keeps that text on disk
// through a writer thread. At start, load_pilot_state reads a bounded amount of text and decodes
// it whole or not at all. Later, state_writer_submit only replaces the pending text, and the
// thread writes it with its lock released, through a temporary file and a rename. Track times are
// stored as ages, so a process with another monotonic clock can still place them. Submitted text
// counts only between state_writer_start and state_writer_stop, which flushes the last one.
constexpr const char* kBootIdPath = "/proc/sys/kernel/random/boot_id";
constexpr size_t kBootIdChars = 36;  // a UUID's text
constexpr const char* kTempSuffix = ".tmp";

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

std::string read_boot_id() {
  std::string id;
  if (FILE* file = std::fopen(kBootIdPath, "re")) {
    // Room for the 36 characters, the newline and the terminating NUL. On failure the id stays
    // empty, which decode_pilot_state takes as an unknown boot.
    char text[kBootIdChars + 2] = {};
    if (std::fgets(text, sizeof text, file) != nullptr) id.assign(text, std::strcspn(text, "\n"));
    std::fclose(file);
  }
  return id;
}

// The finite check matters because a JSON number such as 1e999 can parse to infinity and still
// count as a number.
bool finite_number(const cJSON* item) { return cJSON_IsNumber(item) && std::isfinite(item->valuedouble); }

// [lat, lon] or [lat, lon, age] as numbers, the point on earth.
bool read_point(const cJSON* item, size_t size, GeoPoint* point, double* age) {
  // The size must match exactly: home asks for 2 and a track point for 3, so a home with an age is
  // refused.
  if (!cJSON_IsArray(item) || static_cast<size_t>(cJSON_GetArraySize(item)) != size) return false;
  const cJSON* lat = cJSON_GetArrayItem(item, 0);
  const cJSON* lon = cJSON_GetArrayItem(item, 1);
  if (!finite_number(lat) || !finite_number(lon) || !on_earth(lat->valuedouble, lon->valuedouble)) return false;
  *point = GeoPoint{lat->valuedouble, lon->valuedouble};
  if (size < 3) return true;
  const cJSON* seconds = cJSON_GetArrayItem(item, 2);
  if (!finite_number(seconds) || seconds->valuedouble < 0) return false;
  *age = seconds->valuedouble;
  return true;
}

// The caller owns the returned array until it is added to a parent, whose cJSON_Delete then frees
// it.
cJSON* pair(const GeoPoint& point) {
  cJSON* array = cJSON_CreateArray();
  cJSON_AddItemToArray(array, cJSON_CreateNumber(point.latitude));
  cJSON_AddItemToArray(array, cJSON_CreateNumber(point.longitude));
  return array;
}

// The file's whole text, at most kPilotStateMaxBytes + 1 bytes of it, without
// waiting on it. An error other than a missing file: *why.
enum class Read { kNoFile, kRead, kFailed };
Read read_text(const std::string& path, std::string* text, std::string* why) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal
  // from becoming the controlling one; the regular-file check below then turns both away.
  int file = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (file < 0) {
    if (errno == ENOENT) return Read::kNoFile;
    *why = std::strerror(errno);
    return Read::kFailed;
  }
  struct stat info {};
  if (fstat(file, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(file);
    *why = "not a regular file";
    return Read::kFailed;
  }
  // One byte over the limit is enough to tell: a larger file fills all 65537 bytes, and
  // decode_pilot_state refuses it by size without the rest being read.
  text->assign(kPilotStateMaxBytes + 1, '\0');
  size_t got = 0;
  while (got < text->size()) {
    ssize_t n = read(file, text->data() + got, text->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = std::strerror(errno);
      close(file);
      return Read::kFailed;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(file);
  text->resize(got);
  return Read::kRead;
}

bool write_all(int file, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    // A write may take only part: if 60 of 100 bytes went out, the next round offers the remaining
    // 40.
    ssize_t n = write(file, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A rename is sure to outlast a power cut only once the directory holding the name is synced.
bool fsync_directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  // "state.json" gives ".", "/state.json" gives "/", and "/a/b/state.json" gives "/a/b".
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int file = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (file < 0) return false;
  bool synced = fsync(file) == 0;
  // close may change errno, and writer_loop prints the one from the failed step.
  int saved = errno;
  close(file);
  errno = saved;
  return synced;
}

// The writer thread's state: all under gWriterLock.
std::mutex gWriterLock;
std::condition_variable gWriterWake;
// A single slot, not a queue: a newer text replaces one still unwritten, so a slow disk never
// builds up a backlog.
std::optional<std::string> gPending;
bool gWriterStopping = false;
std::string gWriterPath;
std::thread gWriter;  // started and joined by state_writer_start and state_writer_stop alone
// Held by state_writer_stop across the join. It can't be gWriterLock, which writer_loop must take
// again to finish; where both are held, this one is taken first.
std::mutex gWriterThreadLock;

void writer_loop() {
  bool failing = false;  // the failure was printed: quiet until a write succeeds
  std::unique_lock lock(gWriterLock);
  for (;;) {
    // The condition is tested before sleeping, so a text submitted during the previous write, when
    // nobody was waiting for the wake, is still found.
    gWriterWake.wait(lock, [] { return gPending.has_value() || gWriterStopping; });
    if (!gPending) return;  // stopping, and nothing left to write
    std::string text = std::move(*gPending);
    // Moving out of the optional leaves it engaged, so without the reset the next round would
    // write again.
    gPending.reset();
    std::string path = gWriterPath;
    // Unlocked over the write, so state_writer_submit never waits for an fsync.
    lock.unlock();
    if (write_file_atomically(path, text)) {
      failing = false;
    } else if (!failing) {
      failing = true;
      std::fprintf(stderr, "boatd: cannot write pilot state file %s: %s\n", path.c_str(), std::strerror(errno));
    }
    lock.lock();
  }
}

}  // namespace

StateClock state_clock(double mono_s) {
  // Read once, on the first call: the boot id can't change while the process lives.
  static const std::string boot_id = read_boot_id();
  StateClock clock;
  clock.mono_s = mono_s;
  clock.wall_s = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  clock.boot_id = boot_id;
  return clock;
}

std::string encode_pilot_state(const PilotMemory& memory, const StateClock& now) {
  cJSON* root = cJSON_CreateObject();
  cJSON_AddNumberToObject(root, "version", kPilotStateVersion);
  cJSON_AddStringToObject(root, "boot", now.boot_id.c_str());
  cJSON_AddNumberToObject(root, "mono_s", now.mono_s);
  cJSON_AddNumberToObject(root, "wall_s", now.wall_s);
  cJSON_AddItemToObject(root, "home", memory.has_home ? pair(memory.home) : cJSON_CreateNull());
  cJSON* track = cJSON_AddArrayToObject(root, "track");
  for (const TrackPoint& p : memory.track.points) {
    cJSON* point = pair(p.point);
    // With now at 1000 s, a point from 940 s is stored as 60. A time later than now becomes 0,
    // since a negative age would make read_point refuse the whole file.
    cJSON_AddItemToArray(point, cJSON_CreateNumber(std::max(0.0, now.mono_s - p.t_s)));
    cJSON_AddItemToArray(track, point);
  }
  std::string text;
  if (char* printed = cJSON_PrintUnformatted(root)) {
    text = printed;
    text += '\n';
    cJSON_free(printed);
  }
  cJSON_Delete(root);
  return text;
}

bool decode_pilot_state(const std::string& text, const StateClock& now, PilotMemory* memory, std::string* why) {
  auto refuse = [why](const char* what) {
    *why = what;
    return false;
  };
  if (text.size() > kPilotStateMaxBytes) {
    *why = "larger than " + std::to_string(kPilotStateMaxBytes) + " bytes";
    return false;
  }
  // The parser takes a C string and would stop at a NUL, leaving the bytes after it unchecked.
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) return refuse("a NUL byte");
  // The last argument demands that nothing but whitespace follows the object; the newline added by
  // encode_pilot_state passes.
  Json root(cJSON_ParseWithOpts(text.c_str(), nullptr, true), cJSON_Delete);
  if (!cJSON_IsObject(root.get())) return refuse("not a JSON object");
  const cJSON* version = cJSON_GetObjectItem(root.get(), "version");
  if (!cJSON_IsNumber(version) || version->valuedouble != kPilotStateVersion) return refuse("not version 1");
  const cJSON* boot = cJSON_GetObjectItem(root.get(), "boot");
  const cJSON* mono = cJSON_GetObjectItem(root.get(), "mono_s");
  const cJSON* wall = cJSON_GetObjectItem(root.get(), "wall_s");
  if (!cJSON_IsString(boot) || !finite_number(mono) || !finite_number(wall)) return refuse("no clocks");

  // Filled aside and moved out at the end, so a refusal halfway leaves *memory untouched.
  PilotMemory found;
  const cJSON* home = cJSON_GetObjectItem(root.get(), "home");
  double unused = 0;
  // An absent home is refused; only an explicit null means that none was set.
  if (home == nullptr || (!cJSON_IsNull(home) && !read_point(home, 2, &found.home, &unused)))
    return refuse("home is not null nor a point on earth");
  found.has_home = !cJSON_IsNull(home);

  const cJSON* track = cJSON_GetObjectItem(root.get(), "track");
  if (!cJSON_IsArray(track)) return refuse("no track");
  if (static_cast<size_t>(cJSON_GetArraySize(track)) > kTrackMaxPoints) {
    *why = "more than " + std::to_string(kTrackMaxPoints) + " track points";
    return false;
  }
  // Seconds from the write to now: the monotonic clock within one boot, the
  // wall clock across a reboot; negative (a clock that went back): unknown.
  bool same_boot = !now.boot_id.empty() && now.boot_id == boot->valuestring;
  // Written at 1000 s and read at 1030 s of the same boot, since is 30, and a point of age 60 gets
  // the time 1030 - 90 = 940. After a reboot, with 100 wall seconds gone and the new clock at 20,
  // it gets 20 - 160 = -140: negative times are normal here.
  double since = same_boot ? now.mono_s - mono->valuedouble : now.wall_s - wall->valuedouble;
  // Infinity lets the first point have any age; after it, equal ages pass and a rising one is
  // refused.
  double previous_age = INFINITY;
  for (const cJSON* item = track->child; item != nullptr; item = item->next) {
    TrackPoint point;
    double age = 0;
    if (!read_point(item, 3, &point.point, &age)) return refuse("a track point is not [latitude, longitude, age]");
    if (age > previous_age) return refuse("track points not oldest first");
    previous_age = age;
    // Comes after the checks, so a point too old to keep must still be valid. A negative since
    // drops each point but leaves home.
    if (since < 0 || age + since > kTrackSpanS) continue;
    point.t_s = now.mono_s - (age + since);
    found.track.points.push_back(point);
  }
  *memory = std::move(found);
  return true;
}

StateLoad load_pilot_state(const std::string& path, const StateClock& now, PilotMemory* memory) {
  std::string text, why;
  Read read = read_text(path, &text, &why);
  if (read == Read::kNoFile) return StateLoad::kNoFile;
  // A failed read skips the decoding and keeps its own reason in why for the line printed below.
  if (read == Read::kRead && decode_pilot_state(text, now, memory, &why)) {
    if (memory->has_home)
      std::printf("boatd: pilot state from %s: home %.6f,%.6f, %zu track points\n", path.c_str(), memory->home.latitude,
                  memory->home.longitude, memory->track.points.size());
    else
      std::printf("boatd: pilot state from %s: no home, %zu track points\n", path.c_str(), memory->track.points.size());
    std::fflush(stdout);
    return StateLoad::kLoaded;
  }
  *memory = PilotMemory{};
  std::fprintf(stderr, "boatd: pilot state file %s refused: %s; not used\n", path.c_str(), why.c_str());
  return StateLoad::kRefused;
}

bool write_file_atomically(const std::string& path, const std::string& text) {
  std::string temp = path + kTempSuffix;
  // The temporary file sits beside the target because rename can't cross file systems. O_TRUNC
  // clears a leftover from a crash, and O_NOFOLLOW refuses a symbolic link at that name.
  int file = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (file < 0) return false;
  // Synced before the rename; otherwise a crash could leave the final name on data that never
  // reached the disk.
  bool written = write_all(file, text) && fsync(file) == 0;
  int saved = errno;
  // close can report a write error of its own; it counts only if nothing failed earlier, so errno
  // names the first failure.
  if (close(file) != 0 && written) {
    written = false;
    saved = errno;
  }
  if (!written || rename(temp.c_str(), path.c_str()) != 0) {
    if (written) saved = errno;
    unlink(temp.c_str());
    errno = saved;
    return false;
  }
  // A false from here comes after the rename: path already holds the new text, but that may not
  // survive a power cut.
  return fsync_directory_of(path);
}

void state_writer_start(const std::string& path) {
  state_writer_stop();
  if (path.empty()) return;
  std::lock_guard thread_lock(gWriterThreadLock);
  {
    std::lock_guard lock(gWriterLock);
    gWriterPath = path;
    gWriterStopping = false;
    gPending.reset();
  }
  try {
    gWriter = std::thread(writer_loop);
  } catch (const std::system_error& error) {
    std::lock_guard lock(gWriterLock);
    // An empty path makes state_writer_submit drop its texts instead of holding them for a thread
    // that doesn't exist.
    gWriterPath.clear();
    std::fprintf(stderr, "boatd: cannot start the pilot state writer: %s; the state is not kept\n", error.what());
  }
}

void state_writer_submit(std::string text) {
  std::lock_guard lock(gWriterLock);
  if (gWriterPath.empty() || gWriterStopping) return;
  gPending = std::move(text);
  gWriterWake.notify_one();
}

void state_writer_stop() {
  std::lock_guard thread_lock(gWriterThreadLock);
  {
    std::lock_guard lock(gWriterLock);
    gWriterStopping = true;
    gWriterWake.notify_one();
  }
  // Joined without gWriterLock, which the thread needs for its last write. With no thread started
  // there is nothing to join, so a repeated stop does no harm.
  if (gWriter.joinable()) gWriter.join();
  std::lock_guard lock(gWriterLock);
  // Cleared only after the join, because the final write still takes its path from here.
  gWriterPath.clear();
}
