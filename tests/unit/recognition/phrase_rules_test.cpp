// The phrase rules on their own: which words go out and when, as the engine
// hears them and as the host says which results it finalized. Time is given
// in milliseconds; the words are written as they are, so that a test reads
// the engine's words.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/recognition/phrase_rules.h"

namespace platform::recognition {

namespace {

using namespace std::chrono_literals;

// Plays scripted scenes of engine, host and clock events against the phrase rules and compares all
// that goes out, and when, with a table. A scene is a list of steps that play() feeds in order to
// new rules, noting each result under the time of the step that gave it; ticks() and the +
// operator put the longer scenes together. Nothing sleeps: time is what the steps say, so a text
// that is due shows only at the next step that can return it. The formatter here hands words back
// unchanged.
class AsTheyAre final : public transcripts::TranscriptFormatter {
 public:
  [[nodiscard]] std::string format(std::string_view words) const override {
    return std::string(words);
  }
};

// One thing that happens to the rules at `atMs`.
struct Step {
  // Counted from the start of the scene, not from the step before. play() neither sorts nor checks
  // the times, so steps must be listed in time order or the rules see the clock run backwards.
  int atMs;
  // Chooses the call play() makes. The switch there has no default, so a new kind without a case
  // of its own would do nothing.
  enum { began, heard, paused, ended, tick, finalized, finish } what;
  // For heard, paused and ended, the whole speech so far rather than its new words: "he", then "he
  // was". For finalized, the text the host names. The other kinds ignore it.
  std::string words;
};

// What went out, and when; a final is marked with a '!' after its text.
struct Out {
  // The time of the step that returned the text, not the time it fell due: with ticks at 120 and
  // 140, a text due at 130 is noted at 140.
  int atMs;
  std::string text;
  bool operator==(const Out&) const = default;
};

// GoogleTest finds this through the namespace of its argument, so it must stay beside the type.
// Without it a failed comparison would show raw bytes instead of 40:"he".
void PrintTo(const Out& out, std::ostream* os) {
  *os << out.atMs << ":\"" << out.text << "\"";
}

std::vector<Out> play(const std::vector<Step>& steps) {
  // Declared before the rules, so that it is destroyed after them.
  const AsTheyAre formatter;
  PhraseRules rules(formatter);
  std::vector<Out> out;
  // Puts step 0 a thousand hours after the clock's default value, so that a time never set cannot
  // pass for the time of a step.
  const auto start = MonotonicTime{} + 1000h;
  for (const Step& step : steps) {
    const MonotonicTime now = start + std::chrono::milliseconds(step.atMs);
    // New for each step: began assigns nothing, and must not record the result of the step before
    // a second time.
    std::optional<PhraseResult> result;
    switch (step.what) {
      // Marks where one speech stops and the next starts: "bravo" heard after it joins an
      // unfinalized "alpha" as "alpha bravo".
      case Step::began:
        rules.speechBegan();
        break;
      case Step::heard:
        result = rules.heard(step.words, now);
        break;
      case Step::paused:
        result = rules.heardAtPause(step.words, now);
        break;
      case Step::ended:
        result = rules.speechEnded(step.words, now);
        break;
      case Step::tick:
        result = rules.tick(now);
        break;
      // Can return a result itself: when "alpha" is finalized at 1701 while "alpha bravo" is out,
      // "bravo" goes out in the same step.
      case Step::finalized:
        result = rules.finalized(step.words, now);
        break;
      // Takes no time; atMs only dates the result. The open phrase goes out again as final even if
      // its text is already showing, as "bravo" at 3000 and "bravo!" at 3100.
      case Step::finish:
        result = rules.audioEnded();
        break;
    }
    // Tests for a result, not for text: one with empty text would still be recorded, and would
    // fail a scene that expects nothing.
    if (result) {
      out.push_back(Out{step.atMs, result->text + (result->isFinal ? "!" : "")});
    }
  }
  return out;
}

// Ticks every 20 ms from `fromMs` to `toMs`, as the recognition thread does
// between pieces of audio.
std::vector<Step> ticks(int fromMs, int toMs) {
  std::vector<Step> steps;
  // Includes toMs only if it lies a multiple of 20 after fromMs: ticks(100, 200) gives six steps,
  // 100 to 200. A start past the end gives none.
  for (int at = fromMs; at <= toMs; at += 20) {
    steps.push_back({at, Step::tick, ""});
  }
  return steps;
}

// Appends without sorting, so the second list must not start earlier than the first one ends. The
// left side has to be spelled out as a vector, since a braced list cannot be an operand.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<Out> out;
};

// Words go out as they are heard, at a pace a person can read.
TEST(PhraseRules, PacesWhatGoesOut) {
  // In the first scene "he" shows at 40, so the next text waits until 140; "he was" never shows,
  // because "he was not" has replaced it by then. A changed word heard at 300 goes out at 500,
  // unless it is taken back before that, as at 400. "a b", shown at 0, may return only at 500
  // although it is heard again at 150. The end of speech waits for none of this: "twenty nine"
  // goes out 40 ms after "twenty".
  const Case cases[] = {
      {"the first words go out at once, new words at most every 100 ms",
       std::vector<Step>{{0, Step::began, ""},
                         {40, Step::heard, "he"},
                         {60, Step::heard, "he was"},
                         {80, Step::heard, "he was not"}} +
           ticks(100, 200),
       {{40, "he"}, {140, "he was not"}}},
      {"the same words go out once",
       std::vector<Step>{{0, Step::began, ""}, {0, Step::heard, "he"}, {200, Step::heard, "he"}} +
           ticks(220, 400),
       {{0, "he"}}},
      {"a changed word goes out once it has stood for 200 ms",
       std::vector<Step>{{0, Step::began, ""}, {0, Step::heard, "he was not an"}} +
           std::vector<Step>{{300, Step::heard, "he was not until"}} + ticks(320, 600),
       {{0, "he was not an"}, {500, "he was not until"}}},
      {"a change that is taken back before it stood never goes out",
       std::vector<Step>{{0, Step::began, ""},
                         {0, Step::heard, "cold hearted and routers"},
                         {300, Step::heard, "cold hearted him rather"},
                         {400, Step::heard, "cold hearted and routers"}} +
           ticks(420, 900),
       {{0, "cold hearted and routers"}}},
      {"no text comes back within 500 ms of its showing, with another between",
       std::vector<Step>{{0, Step::began, ""},
                         {0, Step::heard, "a b"},
                         {100, Step::heard, "a b c"},
                         {150, Step::heard, "a b"}} +
           ticks(160, 600),
       {{0, "a b"}, {100, "a b c"}, {500, "a b"}}},
      {"the words at the end of speech go out at once",
       std::vector<Step>{{0, Step::began, ""},
                         {0, Step::heard, "twenty"},
                         {30, Step::heard, "twenty five"},
                         {40, Step::ended, "twenty nine"}},
       {{0, "twenty"}, {40, "twenty nine"}}},
      {"the words at a pause go out at once, and the same words at the end do not again",
       std::vector<Step>{{0, Step::began, ""},
                         {0, Step::heard, "he was not an ill"},
                         {300, Step::paused, "he was not an ill-disposed young man."},
                         {700, Step::ended, "he was not an ill-disposed young man."}},
       {{0, "he was not an ill"}, {300, "he was not an ill-disposed young man."}}},
      {"a noise adds nothing",
       std::vector<Step>{{0, Step::began, ""}, {300, Step::ended, ""}} + ticks(320, 400),
       {}},
  };
  for (const Case& c : cases) {
    // Names the scene in a failure message, as all scenes share one comparison.
    SCOPED_TRACE(c.name);
    // Compares the full lists, so a result too many fails as surely as a missing or late one; the
    // scenes after a failure still run.
    EXPECT_EQ(play(c.steps), c.out);
  }
}

// Once the host says it finalized a result, the words of that result are
// done and the next results hold only the words after them; a result that
// the host holds with finalized words in it is replaced at once.
TEST(PhraseRules, StartsANewPhraseAfterWhatTheHostFinalized) {
  // The engine goes on repeating finalized words within a speech, so they must be found and left
  // out. They are matched by word: eight words are finalized, and the speech is then heard as "had
  // he married a more amiable woman many watts then". Dropping eight by count would leave "watts
  // then"; the scene expects "then".
  const Case cases[] = {
      {"speech after a final is a phrase of its own",
       {{0, Step::began, ""},
        {0, Step::heard, "alpha"},
        {300, Step::ended, "alpha"},
        {2000, Step::finalized, "alpha"},
        {3000, Step::began, ""},
        {3000, Step::heard, "bravo"},
        {3300, Step::ended, "bravo"}},
       {{0, "alpha"}, {3000, "bravo"}}},
      {"until the host finalizes, the phrase goes on across speeches",
       {{0, Step::began, ""},
        {0, Step::heard, "alpha"},
        {300, Step::ended, "alpha"},
        {3000, Step::began, ""},
        {3000, Step::heard, "bravo"},
        {3300, Step::ended, "bravo"},
        {5000, Step::finalized, "alpha bravo"},
        {6000, Step::began, ""},
        {6000, Step::heard, "charlie"}},
       {{0, "alpha"}, {3000, "alpha bravo"}, {6000, "charlie"}}},
      {"a final in the middle of speech: its words are not written again",
       {{0, Step::began, ""},
        {0, Step::heard, "he was not"},
        {1700, Step::finalized, "he was not"},
        {1800, Step::heard, "he was not an"},
        {2000, Step::heard, "he was not an ill"},
        {2100, Step::ended, "he was not until exposed young man"}},
       {{0, "he was not"}, {1800, "an"}, {2000, "an ill"}, {2100, "until exposed young man"}}},
      {"a speech heard again at its end, after the host finalized it, adds no word twice",
       {{0, Step::began, ""},
        {0, Step::heard, "addie married a more amiable woman many watts"},
        {1600, Step::finalized, "addie married a more amiable woman many watts"},
        {1800, Step::heard, "had he married a more amiable woman many watts"},
        {2100, Step::heard, "had he married a more amiable woman he was many watts"},
        {2500, Step::ended, "had he married a more amiable woman he was many watts"},
        {3000, Step::began, ""},
        {3000, Step::heard, "charlie"}},
       {{0, "addie married a more amiable woman many watts"}, {3000, "charlie"}}},
      {"words the speech's end adds after the host finalized its start reach the host",
       {{0, Step::began, ""},
        {0, Step::heard, "turn on the"},
        {1600, Step::finalized, "turn on the"},
        {2500, Step::ended, "turn on the light"}},
       {{0, "turn on the"}, {2500, "light"}}},
      {"a result finalized after words heard again is matched with them by word, not by count",
       {{0, Step::began, ""},
        {0, Step::heard, "addie married a more amiable woman many watts"},
        {300, Step::heard, "had he married a more amiable woman many watts"},
        {500, Step::tick, ""},
        {510, Step::finalized, "addie married a more amiable woman many watts"},
        {600, Step::heard, "had he married a more amiable woman many watts then"}},
       {{0, "addie married a more amiable woman many watts"},
        {500, "had he married a more amiable woman many watts"},
        {600, "then"}}},
      {"words heard again take the place of the first ones",
       {{0, Step::began, ""},
        {0, Step::heard, "addie married a more"},
        {300, Step::heard, "had he married a more"},
        {600, Step::ended, "had he married a more"}},
       {{0, "addie married a more"}, {600, "had he married a more"}}},
      {"a result handed over while the host finalized the one before is replaced at once",
       {{0, Step::began, ""},
        {0, Step::heard, "alpha"},
        {300, Step::ended, "alpha"},
        {1700, Step::began, ""},
        {1700, Step::heard, "bravo"},
        {1701, Step::finalized, "alpha"}},
       {{0, "alpha"}, {1700, "alpha bravo"}, {1701, "bravo"}}},
      {"the engine taking back a finalized word costs no later word",
       {{0, Step::began, ""},
        {0, Step::heard, "alpha bravo"},
        {1700, Step::finalized, "alpha bravo"},
        {1800, Step::ended, "alpha"},
        {3000, Step::began, ""},
        {3000, Step::heard, "charlie"}},
       {{0, "alpha bravo"}, {3000, "charlie"}}},
      {"a text the host was never given stands for the latest",
       {{0, Step::began, ""},
        {0, Step::heard, "alpha"},
        {300, Step::ended, "alpha"},
        {2000, Step::finalized, "something else"},
        {3000, Step::began, ""},
        {3000, Step::heard, "bravo"}},
       {{0, "alpha"}, {3000, "bravo"}}},
      {"the end of the audio gives the open phrase as final",
       {{0, Step::began, ""},
        {0, Step::heard, "alpha"},
        {300, Step::ended, "alpha"},
        {2000, Step::finalized, "alpha"},
        {3000, Step::began, ""},
        {3000, Step::heard, "bravo"},
        {3100, Step::finish, ""}},
       {{0, "alpha"}, {3000, "bravo"}, {3100, "bravo!"}}},
  };
  // But for one tick at 500, these scenes have none, so a text held back waits for a later call:
  // "had he married a more", heard at 300, shows only at 600, with the end of speech.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(play(c.steps), c.out);
  }
}

}  // namespace

}  // namespace platform::recognition
