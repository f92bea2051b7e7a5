// The remotes' presence: who is there, and when the last one is lost.
#include "presence.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Plays short scripts of words from remotes into a Presence and checks the loss time left at the
// end, then floods another with client ids to check its bound. The script rows carry their own
// times in seconds, so no test waits on a real clock. The first test hears and expires in turn;
// the second only hears, so what leaves its list leaves because of the bound.
struct Word {
  const char* id;
  const char* text;  // "" for the expiry alone
  double at_s;
};

// The words in order, each followed by the expiry at its time.
Presence after(std::initializer_list<Word> words) {
  Presence presence;
  for (const Word& word : words) {
    // A row with empty text must not count as hearing anyone; it only moves time on for the expiry
    // below.
    if (*word.text != '\0') presence_heard(presence, word.id, remote_word(word.text), word.at_s);
    presence_expire(presence, word.at_s);
  }
  return presence;
}

// Two rows bracket the silence allowed: last heard at 1, the remote is still there at 3.9 (2.9 s)
// and lost at 4.1 (3.1 s). The loss is dated back to the last beat, so a will at 0.5 after a beat
// at 0 gives 0.
TEST(Presence, TheLossBeginsWhenTheLastRemoteWasHeardAndOnlyWithoutAWord) {
  const struct {
    const char* what;
    Presence presence;
    double lost_since_s;  // -1: no loss
  } cases[] = {
      {"there, beating", after({{"a", "online", 0}, {"a", "online", 1}, {"", "", 3.9}}), -1},
      {"silent", after({{"a", "online", 0}, {"a", "online", 1}, {"", "", 4.1}}), 1},
      {"its will", after({{"a", "online", 0}, {"a", "offline", 0.5}}), 0},
      {"signed out", after({{"a", "online", 0}, {"a", "done", 0.5}, {"", "", 10}}), -1},
      {"never there: a will alone", after({{"a", "offline", 0}, {"", "", 10}}), -1},
      {"B signs out, A stays",
       after({{"a", "online", 0}, {"b", "online", 0}, {"b", "done", 1}, {"a", "online", 2}, {"", "", 4}}), -1},
      {"B silent, A stays", after({{"a", "online", 0}, {"b", "online", 0}, {"a", "online", 2}, {"", "", 4}}), -1},
      {"B lost, then A signs out last",
       after({{"a", "online", 0}, {"b", "online", 0}, {"b", "offline", 1}, {"a", "done", 2}, {"", "", 10}}), -1},
      {"both silent: since the later", after({{"a", "online", 0}, {"b", "online", 1}, {"", "", 5}}), 1},
      {"silent, then back", after({{"a", "online", 0}, {"", "", 5}, {"a", "online", 6}}), -1},
      {"silent, then signs out", after({{"a", "online", 0}, {"", "", 5}, {"a", "done", 6}}), -1},
      {"another's sign-out ends no loss", after({{"a", "online", 0}, {"", "", 5}, {"b", "done", 6}}), 0},
      {"an unknown word", after({{"a", "online", 0}, {"a", "bye", 1}, {"", "", 2}}), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.presence.lost_since_s, c.lost_since_s);
  }
}

TEST(Presence, AFloodOfClientIdsHoldsNoMoreThanItsBound) {
  Presence presence;
  presence_heard(presence, "page", RemoteWord::kHere, 0);
  // The flood is heard from 1 to 1.9999, so the page, heard at 0, is the oldest entry when room
  // runs out.
  for (int i = 0; i < 10'000; ++i)
    presence_heard(presence, "flood-" + std::to_string(i), RemoteWord::kHere, 1 + i * 1e-4);
  EXPECT_EQ(presence.there.size(), kMaxRemotes);
  // The page beats again: back in, in the place of the one heard longest ago.
  presence_heard(presence, "page", RemoteWord::kHere, 2);
  EXPECT_EQ(presence.there.size(), kMaxRemotes);
  presence_heard(presence, std::string(kMaxRemoteIdChars + 1, 'x'), RemoteWord::kHere, 2);
  presence_heard(presence, "", RemoteWord::kHere, 2);
  for (const Remote& remote : presence.there) EXPECT_LE(remote.id.size(), kMaxRemoteIdChars);
  // Exactly one: the page got back into a full list and is not held twice.
  int pages = 0;
  for (const Remote& remote : presence.there) pages += remote.id == "page";
  EXPECT_EQ(pages, 1);
}

}  // namespace
