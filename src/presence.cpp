// The remote pages' presence: a small table of who is there, and the loss.
#include "presence.h"

#include <algorithm>

namespace {

// Remote id gone without a word, last heard at heard_s: the loss begins then
// if none is left.
void went(Presence& presence, const Remote& remote) {
  // The caller erases the remote before this call, so an empty table means it was the last one.
  // While another remains, no loss begins.
  if (!presence.there.empty()) return;
  // The loss counts from its last beat, not from when the silence was noticed.
  presence.lost_since_s = remote.heard_s;
  presence.lost_id = remote.id;
}

}  // namespace

// The text must match whole and in lower case; "Online" gives kOther.
RemoteWord remote_word(std::string_view text) {
  if (text == "online") return RemoteWord::kHere;
  if (text == "done") return RemoteWord::kDone;
  if (text == "offline") return RemoteWord::kGone;
  return RemoteWord::kOther;
}

void presence_heard(Presence& presence, std::string_view id, RemoteWord word, double now_s) {
  if (id.empty() || id.size() > kMaxRemoteIdChars || word == RemoteWord::kOther) return;
  auto& there = presence.there;
  auto it = std::find_if(there.begin(), there.end(), [&](const Remote& remote) { return remote.id == id; });
  switch (word) {
    case RemoteWord::kHere:
      // A beat from any remote ends the loss, whichever one was lost.
      presence.lost_since_s = -1;
      presence.lost_id.clear();
      if (it != there.end()) {
        it->heard_s = now_s;
      } else if (there.size() < kMaxRemotes) {
        there.push_back(Remote{std::string(id), now_s});
      } else {
        // The one pushed out starts no loss, since the newcomer keeps the table from being empty.
        auto oldest = std::min_element(there.begin(), there.end(),
                                       [](const Remote& a, const Remote& b) { return a.heard_s < b.heard_s; });
        *oldest = Remote{std::string(id), now_s};
      }
      break;
    case RemoteWord::kDone:
      if (it != there.end()) there.erase(it);
      // A sign-out may come after its remote was dropped as silent; from another id it leaves the
      // loss standing.
      if (presence.lost_since_s >= 0 && presence.lost_id == id) {
        presence.lost_since_s = -1;
        presence.lost_id.clear();
      }
      break;
    case RemoteWord::kGone:
      if (it != there.end()) {
        // Copied because the erase destroys the entry that went still needs.
        Remote remote = *it;
        there.erase(it);
        went(presence, remote);
      }
      break;
    case RemoteWord::kOther:
      break;
  }
}

void presence_expire(Presence& presence, double now_s) {
  auto& there = presence.there;
  auto silent = [&](const Remote& remote) { return now_s - remote.heard_s > kRemoteSilentS; };
  // Also returns on an empty table, so a loss already noted keeps its time and id.
  if (std::none_of(there.begin(), there.end(), silent)) return;
  // The last of them heard, should none be left.
  Remote last;
  last.heard_s = -1;
  for (const Remote& remote : there)
    if (silent(remote) && remote.heard_s > last.heard_s) last = remote;
  // Heard at 10, a remote stays at 13 and goes at 13.5, with the loss dated 10.
  there.erase(std::remove_if(there.begin(), there.end(), silent), there.end());
  went(presence, last);
}
