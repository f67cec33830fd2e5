// The phrase rules against a host that finalizes as hearline does: each
// result replaces its transcript, and its silence check, every 200 ms,
// finalizes a transcript 1.5 s old. Time is simulated in 10 ms steps; the
// host's checks run at each of several phases against the speech.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/recognition/phrase_rules.h"
#include "platform/speech_recognition.h"

namespace platform::recognition {

namespace {

using namespace std::chrono_literals;

// One thing the engine reports, at a time in ms; audio time runs with it,
// `lagMs` behind.
struct Report {
  int atMs;
  enum { began, heard, ended, finish, setClockBack } what;
  std::string words;
};

struct Host {
  std::optional<std::string> pending;
  int pendingAtMs = 0;
  std::vector<std::string> finals;
  std::vector<std::pair<int, std::string>> partials;

  void result(const PhraseResult& result, int nowMs) {
    if (result.words.empty()) {
      return;
    }
    if (result.isFinal) {
      finals.push_back(result.words);
    } else {
      partials.emplace_back(nowMs, result.words);
    }
    pending = result.words;
    pendingAtMs = nowMs;
  }
  void check(int nowMs) {
    if (pending && nowMs - pendingAtMs >= 1500) {
      finals.push_back(*pending);
      pending.reset();
    }
  }
};

// Plays the reports, with the rules ticked every 20 ms and the host's check
// every 200 ms from `phaseMs`, for `untilMs`. `lagMs` is how far decoding
// runs behind the audio; `clockBackMs` how far a setClockBack report sets the
// wall clock (both the rules and the host read it).
Host play(const std::vector<Report>& reports, int phaseMs, int untilMs, int lagMs = 0,
          int clockBackMs = 0) {
  PhraseRules rules;
  Host host;
  const auto start = std::chrono::system_clock::time_point{} + 1000h;
  const auto monotonicStart = std::chrono::steady_clock::time_point{} + 1000h;
  int wallOffsetMs = 0;
  bool finishing = false;
  const auto moment = [&](int nowMs) {
    return Moment{start + std::chrono::milliseconds(nowMs - wallOffsetMs),
                  monotonicStart + std::chrono::milliseconds(nowMs)};
  };
  const auto hostNow = [&](int nowMs) { return nowMs - wallOffsetMs; };
  std::size_t next = 0;
  for (int now = 0; now <= untilMs; now += 10) {
    const auto deliver = [&](const std::optional<PhraseResult>& result) {
      if (result) {
        host.result(*result, hostNow(now));
      }
    };
    for (; next < reports.size() && reports[next].atMs <= now; ++next) {
      const Report& report = reports[next];
      const double audioSec = (report.atMs - lagMs) / 1000.0;
      switch (report.what) {
        case Report::began:
          rules.speechBegan(audioSec);
          break;
        case Report::heard:
          deliver(rules.heard(report.words, moment(now)));
          break;
        case Report::ended:
          deliver(rules.speechEnded(report.words, audioSec, moment(now)));
          break;
        case Report::finish:
          finishing = true;
          break;
        case Report::setClockBack:
          wallOffsetMs += clockBackMs;
          break;
      }
    }
    if (now % 20 == 0) {
      if (finishing) {
        if (auto result = rules.finish(moment(now))) {
          deliver(result);
          finishing = false;
        }
      } else {
        deliver(rules.tick(moment(now)));
      }
    }
    if ((now - phaseMs) % 200 == 0) {
      host.check(hostNow(now));
    }
  }
  return host;
}

// A sentence said from `atMs`: speech begins, a word is heard every 300 ms,
// and the speech ends 200 ms after the last word, as the engine's voice
// activity detection ends it.
std::vector<Report> sentence(int atMs, const std::vector<std::string>& words) {
  std::vector<Report> reports{{atMs, Report::began, ""}};
  std::string so;
  int at = atMs;
  for (const std::string& word : words) {
    at += 300;
    so += (so.empty() ? "" : " ") + word;
    reports.push_back({at, Report::heard, so});
  }
  reports.push_back({at + 200, Report::ended, so});
  return reports;
}

std::vector<Report> operator+(std::vector<Report> a, const std::vector<Report>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string joinedFinals(const Host& host) {
  std::string all;
  for (const std::string& text : host.finals) {
    all += (all.empty() ? "" : " ") + text;
  }
  return all;
}

std::string describe(const Host& host) {
  std::ostringstream out;
  for (const std::string& text : host.finals) {
    out << "[" << text << "] ";
  }
  return out.str();
}

const std::vector<std::string> kFirst = {"the", "weather", "was", "cold"};
const std::vector<std::string> kSecond = {"she", "opened", "the", "window"};
constexpr int kFirstEndsMs = 1500;  // 4 words from 100 ms, then the detector's 200 ms

// Two sentences with a pause between them: whatever the pause and whenever
// the host checks, every word reaches exactly one final. A pause the host
// cannot finalize in keeps one phrase; a pause it surely finalizes in makes
// two; in between, either may happen, never a repeat.
TEST(PhraseRules, EveryWordReachesExactlyOneFinal) {
  const struct {
    int pauseMs;
    std::vector<int> phrases;  // how many finals may come
  } cases[] = {
      {400, {1}}, {800, {1}}, {1200, {1, 2}}, {1600, {2}}, {2000, {2}}, {5000, {2}},
  };
  for (const auto& c : cases) {
    for (int phase = 0; phase < 200; phase += 30) {
      SCOPED_TRACE("pause " + std::to_string(c.pauseMs) + " ms, phase " + std::to_string(phase));
      const int secondAt = kFirstEndsMs - 200 + c.pauseMs;
      const Host host = play(sentence(100, kFirst) + sentence(secondAt, kSecond), phase, 12000);
      EXPECT_EQ(joinedFinals(host), "the weather was cold she opened the window") << describe(host);
      EXPECT_NE(std::find(c.phrases.begin(), c.phrases.end(), host.finals.size()), c.phrases.end())
          << describe(host);
    }
  }
}

// A new phrase's first words wait only while the host may still be about to
// finalize the phrase before: from 1.4 s to 2 s after its last result. The
// first word comes 300 ms into a sentence, so pauses of 1.1 to 1.7 s wait,
// by 0.6 s at the most.
TEST(PhraseRules, ANewPhraseWaitsOnlyWhileTheHostMayNotHaveFinalized) {
  const struct {
    int pauseMs;
    int firstPartialMs;  // after the first sentence's last result
  } cases[] = {
      {1100, 2000},
      {1200, 2000},
      {1600, 2000},
      {2100, 2400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pauseMs);
    const int secondAt = kFirstEndsMs - 200 + c.pauseMs;
    // The first sentence's last result is its last word, at 1300 ms.
    const Host host = play(sentence(100, kFirst) + sentence(secondAt, kSecond), 0, 8000);
    const auto second =
        std::find_if(host.partials.begin(), host.partials.end(),
                     [](const auto& partial) { return partial.second.starts_with("she"); });
    ASSERT_NE(second, host.partials.end()) << describe(host);
    EXPECT_EQ(second->first - 1300, c.firstPartialMs);
  }
}

// Speech whose words stop changing while it goes on (a long breath, a hum)
// stays one phrase: its words go again before the host's window closes.
TEST(PhraseRules, SpeechThatGoesOnKeepsItsPhraseOpen) {
  const std::vector<Report> reports = {
      {100, Report::began, ""},
      {400, Report::heard, "hello"},
      {3000, Report::heard, "hello"},
      {4000, Report::heard, "hello there"},
      {4200, Report::ended, "hello there"},
  };
  for (int phase = 0; phase < 200; phase += 50) {
    const Host host = play(reports, phase, 8000);
    EXPECT_EQ(host.finals, std::vector<std::string>{"hello there"}) << phase;
  }
}

// Decoding that lags gets through a long pause in the audio in no time: the
// next phrase waits for the host to finalize the one before, so neither is
// lost, and a phrase still follows the speaker's pauses.
TEST(PhraseRules, ALongPauseInTheAudioStartsAPhraseEvenWhenDecodingLags) {
  // Audio: "alpha" until 0.8 s, quiet, "bravo" from 3.1 s; all of it
  // decoded within 0.3 s.
  PhraseRules rules;
  const auto at = [](int ms) {
    return Moment{std::chrono::system_clock::time_point{} + std::chrono::milliseconds(ms),
                  std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(ms)};
  };
  rules.speechBegan(0.0);
  EXPECT_EQ(rules.heard("alpha", at(100)), (PhraseResult{"alpha", false}));
  EXPECT_EQ(rules.speechEnded("alpha", 0.8, at(150)), std::nullopt);
  rules.speechBegan(3.1);
  EXPECT_EQ(rules.heard("bravo", at(250)), std::nullopt);
  EXPECT_EQ(rules.speechEnded("bravo", 3.9, at(300)), std::nullopt);
  EXPECT_EQ(rules.tick(at(2000)), std::nullopt);
  EXPECT_EQ(rules.tick(at(2100)), (PhraseResult{"bravo", false}));
  EXPECT_EQ(rules.finish(at(2200)), (PhraseResult{"bravo", true}));
}

// A wall clock set back keeps the host from finalizing for as long. Words
// that would start a new phrase then join the open one, after a bounded
// wait, rather than wait for the clock.
TEST(PhraseRules, AClockSetBackJoinsTheOpenPhraseAfterABoundedWait) {
  const std::vector<Report> reports = sentence(100, {"alpha"}) +
                                      std::vector<Report>{{700, Report::setClockBack, ""}} +
                                      sentence(2700, {"bravo"});
  for (int phase = 0; phase < 200; phase += 50) {
    // The pause of 2.1 s in the audio would make a new phrase.
    const Host host = play(reports, phase, 9000, 0, 3600 * 1000);
    EXPECT_EQ(host.finals, std::vector<std::string>{"alpha bravo"}) << phase;
  }
}

// The end of the audio marks the last phrase final; a phrase the host may be
// about to finalize is not given again with it.
TEST(PhraseRules, TheEndOfTheAudioFinalizesOnlyWhatTheHostHasNot) {
  const auto at = [](int ms) {
    return Moment{std::chrono::system_clock::time_point{} + std::chrono::milliseconds(ms),
                  std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(ms)};
  };
  const struct {
    int finishMs;
    std::optional<PhraseResult> result;
  } cases[] = {
      {500, PhraseResult{"alpha", true}},
      {1700, PhraseResult{"", true}},
      {2500, PhraseResult{"", true}},
  };
  for (const auto& c : cases) {
    PhraseRules rules;
    rules.speechBegan(0.0);
    ASSERT_TRUE(rules.heard("alpha", at(100)));
    EXPECT_EQ(rules.speechEnded("alpha", 0.4, at(300)), std::nullopt);
    EXPECT_EQ(rules.finish(at(c.finishMs)), c.result) << c.finishMs;
  }
}

}  // namespace

}  // namespace platform::recognition
