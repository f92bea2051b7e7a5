// The remote pages' presence: which remotes are there now, from the words
// each says on its own topic beside the boat's (TOPIC/remote/<its client
// id>), and since when the last one is gone without a word. Pure: the
// times come in, nothing is printed or published.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// A page says "online" once a second; one not heard for this long is gone:
// a word two seconds on its way, and the next one missing.
constexpr double kRemoteSilentS = 3;
// Remotes kept at once: past it, a new one takes the place of the one heard
// longest ago, so a flood of client ids holds no more than this.
constexpr std::size_t kMaxRemotes = 16;
// A longer client id is no page's: its words are dropped.
constexpr std::size_t kMaxRemoteIdChars = 128;

// What a remote says: kHere, its beat ("online"); kDone, its orderly sign-out
// ("done"); kGone, its will ("offline", published by the broker when the page
// went without a word); kOther, anything else, which changes nothing.
enum class RemoteWord { kHere, kDone, kGone, kOther };
RemoteWord remote_word(std::string_view text);

struct Remote {
  std::string id;
  double heard_s = 0;  // when it was last heard saying it is here
};
struct Presence {
  std::vector<Remote> there;  // heard within kRemoteSilentS, at most kMaxRemotes
  // When the last remote there was last heard, once it went without a word
  // (silent or its will) and none is left; -1 while none is lost so.
  double lost_since_s = -1;
  std::string lost_id;  // that remote: a "done" from it ends the loss
};

// A word from remote id, live (a retained one is old news, not a presence).
void presence_heard(Presence& presence, std::string_view id, RemoteWord word, double now_s);
// The remotes not heard for kRemoteSilentS are gone.
void presence_expire(Presence& presence, double now_s);
