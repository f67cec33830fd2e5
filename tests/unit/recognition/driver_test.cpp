// The recognition driver over a scripted decoder. Time is the fake clock, so
// a test decides how much wall-clock time decoding takes; the driver's own
// thread runs for real. Results go into a real session, whose silence check
// the test ticks every 200 ms of fake time, so the tests read exactly what a
// host would read.
//
// Threads: the driver's recognition thread runs the decoder and the handlers;
// the test thread feeds audio, moves the clock and ticks. Script and
// Deliveries are shared under their own locks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hearline/stt_session.h"
#include "platform/fake/fake_platform.h"
#include "platform/recognition/recognition_driver.h"
#include "tests/unit/eventually.h"

namespace platform::recognition {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr double kRate = 16000.0;
// Each word of the script is a level of the samples: level k is the k-th
// word, level -1 a noise (speech without words), level 0 silence. The last
// is a word as a Latin-1 dictionary writes it.
const std::vector<std::string> kWords = {"", "alpha", "bravo", "twenty", "five", "caf\xE9"};
constexpr int kNoise = -1;
constexpr int kLatin1 = 5;
constexpr int kStep = 1000;

// What a test scripts of its decoder, shared with the decoder itself.
struct Script {
  std::mutex lock;
  std::condition_variable changed;
  // While set, the decoder holds still in endSegment, as a long re-scoring
  // pass would.
  bool holdEndSegment = false;
  bool holding = false;
  // While set, loading the model holds still, as reading a large model does.
  bool holdLoad = false;
  bool loading = false;
  // Set once a load has stopped holding still.
  bool loaded = false;
  // When set, the words the decoder hears in its first segment with words,
  // as an engine that has not adapted to the microphone yet mishears them.
  std::string firstHearing;
  // The rate the decoder takes.
  double rate = kRate;
  // When set, the decoder goes down, as an engine in a child process that
  // crashed, once it is fed this level.
  int loseOnLevel = 0;
  // Samples the decoder was fed, in segments and between them.
  std::size_t fed = 0;
  // Seconds of the fake clock that decoding a second of audio takes.
  double decodingPace = 0.0;
  // When set, runs on the recognition thread after each piece of audio
  // the decoder hears for the first time.
  std::function<void()> afterFeed;

  void release(bool Script::*held) {
    {
      std::lock_guard hold(lock);
      this->*held = false;
    }
    changed.notify_all();
  }
};

class ScriptedDecoder final : public SpeechDecoder {
 public:
  explicit ScriptedDecoder(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  [[nodiscard]] double sampleRate() const override { return script_->rate; }
  bool startSegment() override {
    if (lost_) {
      return false;
    }
    // The feed opens a segment to hear the first one again right after
    // that one ended; the audio it feeds then was counted once already.
    hearingAgain_ = firstWordsJustEnded_;
    firstWordsJustEnded_ = false;
    adapted_ = heardWords_;
    words_.clear();
    return true;
  }
  void feed(const std::int16_t* samples, std::size_t count) override {
    std::function<void()> afterFeed;
    if (!hearingAgain_) {
      std::lock_guard hold(script_->lock);
      script_->fed += count;
      script_->changed.notify_all();
      if (script_->decodingPace > 0.0) {
        platform::fake::passTime(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(
                script_->decodingPace * static_cast<double>(count) / script_->rate)));
      }
      afterFeed = script_->afterFeed;
    }
    if (afterFeed) {
      afterFeed();
    }
    speech_ = false;
    for (std::size_t i = 0; i < count && !lost_; ++i) {
      const int level = samples[i] / kStep;
      if (level != 0 && level == script_->loseOnLevel) {
        lost_ = true;
        words_.clear();
        break;
      }
      speech_ = speech_ || level != 0;
      if (level > 0 && (words_.empty() || words_.back() != kWords[level])) {
        words_.push_back(kWords[level]);
      }
    }
  }
  bool inSpeech() override { return speech_; }
  std::string hypothesis() override {
    if (!adapted_ && !words_.empty()) {
      std::lock_guard hold(script_->lock);
      if (!script_->firstHearing.empty()) {
        return script_->firstHearing;
      }
    }
    std::string text;
    for (const std::string& word : words_) {
      text += (text.empty() ? "" : " ") + word;
    }
    return text;
  }
  [[nodiscard]] bool lost() const override { return lost_; }
  void endSegment() override {
    firstWordsJustEnded_ = !heardWords_ && !words_.empty();
    hearingAgain_ = false;
    heardWords_ = heardWords_ || !words_.empty();
    std::unique_lock hold(script_->lock);
    script_->holding = script_->holdEndSegment;
    script_->changed.notify_all();
    script_->changed.wait(hold, [this] { return !script_->holdEndSegment; });
    script_->holding = false;
    script_->changed.notify_all();
  }

 private:
  const std::shared_ptr<Script> script_;
  std::vector<std::string> words_;
  bool speech_ = false;
  // Whether a segment with words has ended, and whether one had when the
  // current segment started.
  bool heardWords_ = false;
  bool adapted_ = false;
  bool lost_ = false;
  bool firstWordsJustEnded_ = false;
  bool hearingAgain_ = false;
};

class ScriptedModel final : public SpeechModel {
 public:
  ScriptedModel(std::shared_ptr<Script> script, bool loads)
      : script_(std::move(script)), loads_(loads) {}
  LoadedDecoder load() override {
    {
      std::unique_lock hold(script_->lock);
      script_->loading = true;
      script_->changed.notify_all();
      script_->changed.wait(hold, [this] { return !script_->holdLoad; });
      script_->loaded = true;
      script_->changed.notify_all();
    }
    if (!loads_) {
      return {};
    }
    return {.streaming = std::make_unique<ScriptedDecoder>(script_), .window = nullptr};
  }

 private:
  const std::shared_ptr<Script> script_;
  const bool loads_;
};

// A recognizer on the script, writing its results as English without word
// lists: only the first letter and numbers change.
std::unique_ptr<platform::SpeechRecognizer> makeRecognizer(const std::shared_ptr<Script>& script,
                                                           bool loads = true) {
  return platform::recognition::makeRecognizer(
      std::make_unique<ScriptedModel>(script, loads),
      platform::transcripts::makeEnglishFormatter(
          {"/nonexistent", "/nonexistent", "/nonexistent"}));
}

// A sample of a level, in the middle of its step, so that resampling does
// not move it to the next.
int sampleFor(int level) {
  if (level == 0) {
    return 0;
  }
  return (level * kStep) + (level > 0 ? kStep / 2 : -kStep / 2);
}

// Audio as (level, seconds) runs.
using Audio = std::vector<std::pair<int, double>>;

void feed(platform::SpeechAudioBufferRecognitionRequest& request, const Audio& audio,
          double rate = kRate) {
  std::vector<float> samples;
  for (const auto& [level, seconds] : audio) {
    samples.insert(samples.end(), static_cast<std::size_t>(seconds * rate),
                   static_cast<float>(sampleFor(level)) / 32768.0F);
  }
  constexpr std::size_t kFrames = 2048;
  for (std::size_t at = 0; at < samples.size(); at += kFrames) {
    const float* channel = samples.data() + at;
    const auto count = static_cast<std::uint32_t>(std::min(kFrames, samples.size() - at));
    request.appendAudioPCMBuffer(platform::AudioPCMBuffer{
        .floatChannelData = &channel, .frameLength = count, .channelCount = 1, .sampleRate = rate});
  }
}

// The events written so far, as (type, text).
std::vector<std::pair<std::string, std::string>> written() {
  std::vector<std::pair<std::string, std::string>> events;
  for (const std::string& line : platform::fake::standardOutputWrites()) {
    const json event = json::parse(line);
    events.emplace_back(event.at("type"), event.value("text", event.value("message", "")));
  }
  return events;
}

using Events = std::vector<std::pair<std::string, std::string>>;

// The words of every event of one type, in lower case, in order.
std::vector<std::string> wordsOf(const std::string& type) {
  std::vector<std::string> words;
  for (const auto& [kind, text] : written()) {
    if (kind != type) {
      continue;
    }
    std::istringstream split(text);
    for (std::string word; split >> word;) {
      std::transform(word.begin(), word.end(), word.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      words.push_back(word);
    }
  }
  return words;
}

// hearline as it is wired: the driver delivers into the session, and the
// session's silence check finalizes and tells the request. Audio comes at the
// pace of a microphone, 50 ms at a time; each step waits until the decoder
// has taken what was fed, then moves the fake clock on, and the silence check
// runs every 200 ms unless the test holds it back.
class Dictation {
 public:
  // `beforeDelivery` runs on the recognition thread before each result
  // reaches the session.
  explicit Dictation(std::function<void(const std::string&)> beforeDelivery = {}) {
    platform::fake::reset();
    session_ = std::make_shared<hearline::STTSession>();
    script_ = std::make_shared<Script>();
    recognizer_ = makeRecognizer(script_);
    request_ = platform::recognition::makeRequest();
    request_->setShouldReportPartialResults(true);
    const std::weak_ptr<hearline::STTSession> weak = session_;
    task_ =
        recognizer_->recognitionTask(request_, [weak, beforeDelivery, deliveries = deliveries_](
                                                   const platform::SpeechRecognitionResult* result,
                                                   const platform::SpeechRecognitionError* error) {
          deliveries->begin();
          if (beforeDelivery && result != nullptr) {
            beforeDelivery(result->bestTranscription);
          }
          hearline::STTSession::onRecognitionResult(weak, result, error);
          deliveries->end();
        });
  }
  Dictation(const Dictation&) = delete;
  Dictation& operator=(const Dictation&) = delete;
  ~Dictation() {
    task_->cancel();
    session_.reset();
  }

  // Plays `audio` as a microphone would. `checks(atSec)` says whether the
  // silence check due at that moment runs.
  void speak(const Audio& audio, const std::function<bool(double)>& checks = {}) {
    for (const auto& [level, seconds] : audio) {
      for (int step = 0; step < static_cast<int>(std::lround(seconds / kStepSec)); ++step) {
        arrives({{level, kStepSec}});
        decoderCatchesUp();
        pass(checks);
      }
    }
  }
  // Lets `seconds` of silence pass, as a microphone hears it.
  void wait(double seconds, const std::function<bool(double)>& checks = {}) {
    speak({{0, seconds}}, checks);
  }
  // Hands `audio` over all at once, as audio that waited for a slow decoder.
  void arrives(const Audio& audio) {
    feed(*request_, audio);
    for (const auto& [level, seconds] : audio) {
      fedSamples_ += static_cast<std::size_t>(seconds * kRate);
    }
  }
  // Lets `seconds` pass with the host's checks alone, as once the
  // recognition has ended.
  void hostChecks(double seconds) {
    for (int step = 0; step < static_cast<int>(std::lround(seconds / kStepSec)); ++step) {
      pass({});
    }
  }
  void check() { hearline::STTSession::onSilenceTick(session_, *request_); }
  // How many deliveries have begun, once none is under way: a cancel does
  // not wait for one that began before it.
  std::size_t settledDeliveries() { return deliveries_->settled(); }
  // The words the decoder hears in its first segment with words.
  void hearsFirst(std::string words) {
    std::lock_guard hold(script_->lock);
    script_->firstHearing = std::move(words);
  }
  [[nodiscard]] double now() const { return atSec_; }
  platform::SpeechAudioBufferRecognitionRequest& request() { return *request_; }
  platform::SpeechRecognitionTask& task() { return *task_; }
  void decoderCatchesUp() {
    {
      // Less than one piece may wait in the feed for the next.
      std::unique_lock hold(script_->lock);
      EXPECT_TRUE(script_->changed.wait_for(
          hold, 10s, [&] { return script_->fed + kPieceSamples > fedSamples_; }));
    }
    // And the recognition has said so, as it does between buffers.
    EXPECT_TRUE(unit_test::eventually(
        [&] { return request_->hasHeardAudioUntil(platform::wallClockNow()); }));
  }
  // While set, the decoder holds still at the end of its next segment, as
  // one on a busy machine would; holdsStill waits until it does.
  void holdAtTheEnd(bool hold) {
    if (hold) {
      std::lock_guard locked(script_->lock);
      script_->holdEndSegment = true;
    } else {
      script_->release(&Script::holdEndSegment);
    }
  }
  // Runs `then` on the recognition thread after each piece the decoder
  // hears for the first time.
  void afterEachPiece(std::function<void()> then) {
    std::lock_guard hold(script_->lock);
    script_->afterFeed = std::move(then);
  }
  bool holdsStill() {
    std::unique_lock hold(script_->lock);
    return script_->changed.wait_for(hold, 10s, [&] { return script_->holding; });
  }

 private:
  static constexpr double kStepSec = 0.05;
  static constexpr std::size_t kPieceSamples = 320;

  void pass(const std::function<bool(double)>& checks) {
    platform::fake::passTime(50ms);
    atSec_ += kStepSec;
    if (++steps_ % 4 == 0 && (!checks || checks(atSec_))) {
      check();
    }
  }

  // The deliveries to the session, shared with the recognition thread, which
  // may outlive the test's view of the task.
  struct DeliveryCount {
    std::mutex lock;
    std::condition_variable changed;
    std::size_t begun = 0;
    int underWay = 0;

    void begin() {
      std::lock_guard hold(lock);
      ++begun;
      ++underWay;
    }
    void end() {
      {
        std::lock_guard hold(lock);
        --underWay;
      }
      changed.notify_all();
    }
    std::size_t settled() {
      std::unique_lock hold(lock);
      changed.wait_for(hold, 10s, [this] { return underWay == 0; });
      return begun;
    }
  };

  std::shared_ptr<hearline::STTSession> session_;
  std::shared_ptr<Script> script_;
  std::shared_ptr<DeliveryCount> deliveries_ = std::make_shared<DeliveryCount>();
  std::unique_ptr<platform::SpeechRecognizer> recognizer_;
  std::shared_ptr<platform::SpeechAudioBufferRecognitionRequest> request_;
  std::unique_ptr<platform::SpeechRecognitionTask> task_;
  std::size_t fedSamples_ = 0;
  double atSec_ = 0.0;
  int steps_ = 0;
};

// Waits, in real time, until the host has read an event of `type` that
// holds `word`, in any case.
bool waitForWord(const std::string& type, const std::string& word) {
  return unit_test::eventually(
      [&] {
        const std::vector<std::string> words = wordsOf(type);
        return std::find(words.begin(), words.end(), word) != words.end();
      },
      10s, 5ms);
}

// Two phrases with a pause between them, while the host's silence check is
// late by up to 5 s from the moment it would first finalize: every word
// goes out as a partial and reaches exactly one final, in order, however
// the pause and the lateness fall.
TEST(RecognitionDriverFinals, EveryWordReachesOneFinalHoweverLateTheCheck) {
  for (const double lateSec : {0.0, 0.5, 2.0, 5.0}) {
    for (const double pauseSec : {1.0, 1.6, 2.0, 2.5}) {
      SCOPED_TRACE(testing::Message() << "late by " << lateSec << " s, pause " << pauseSec << " s");
      Dictation dictation;
      // The first word's result comes as soon as it is heard, so the check
      // would first finalize 1.5 s after the start; from then it is held back.
      const auto checks = [&](double atSec) { return atSec < 1.5 || atSec >= 1.5 + lateSec; };
      dictation.speak({{1, 0.6}, {0, pauseSec}, {2, 0.6}, {0, 0.4}}, checks);
      ASSERT_TRUE(waitForWord("partial", "bravo"));
      dictation.wait(8.0, checks);
      ASSERT_TRUE(waitForWord("final", "bravo"));
      EXPECT_EQ(wordsOf("final"), (std::vector<std::string>{"alpha", "bravo"}));
    }
  }
}

// The whole process stopped for a while (a suspended desktop, a debugger):
// when it runs again, the audio that waited, the decoding and the silence
// check all come at once, in any order.
TEST(RecognitionDriverFinals, AStalledProcessLosesAndRepeatsNothing) {
  enum class First { check, audio };
  for (const First first : {First::check, First::audio}) {
    SCOPED_TRACE(first == First::check ? "the check runs first" : "the audio comes first");
    Dictation dictation;
    dictation.speak({{1, 0.6}, {0, 0.4}});
    ASSERT_TRUE(waitForWord("partial", "alpha"));
    platform::fake::passTime(5s);
    if (first == First::check) {
      dictation.check();
    }
    dictation.arrives({{0, 0.5}, {2, 0.6}, {0, 0.5}});
    if (first == First::audio) {
      dictation.check();
    }
    ASSERT_TRUE(waitForWord("partial", "bravo"));
    dictation.wait(4.0);
    EXPECT_EQ(wordsOf("final"), (std::vector<std::string>{"alpha", "bravo"}));
  }
}

// A result that still holds finalized words, handed over while the check
// finalizes them: the words after them replace it at once, before the host
// could finalize it, so no word reaches two finals.
TEST(RecognitionDriverFinals, AResultArrivingDuringTheCheckIsCorrectedAtOnce) {
  Dictation* line = nullptr;
  bool checked = false;
  Dictation dictation([&](const std::string& text) {
    if (!checked && text.find("bravo") != std::string::npos) {
      checked = true;
      line->check();
    }
  });
  line = &dictation;
  // The check is held back until the words after the pause are handed over.
  dictation.speak({{1, 0.6}, {0, 2.0}, {2, 0.6}, {0, 0.4}}, [](double) { return false; });
  ASSERT_TRUE(waitForWord("partial", "bravo"));
  dictation.wait(4.0);
  EXPECT_TRUE(checked);
  EXPECT_EQ(wordsOf("final"), (std::vector<std::string>{"alpha", "bravo"}));
  EXPECT_EQ(written(), (Events{{"partial", "Alpha"},
                               {"final", "Alpha"},
                               {"partial", "Alpha bravo"},
                               {"partial", "Bravo"},
                               {"final", "Bravo"}}));
}

// The wall clock set forward or back in the middle of speech moves the
// host's finals, never the words in them: set forward, the host finalizes
// the words so far at its next check, and the rest of the speech is a
// phrase of its own.
TEST(RecognitionDriverFinals, AClockThatJumpsMidSegmentMovesOnlyWhenFinalsCome) {
  for (const auto jump : {1h, -1h}) {
    SCOPED_TRACE(jump.count());
    Dictation dictation;
    dictation.speak({{1, 0.6}});
    ASSERT_TRUE(waitForWord("partial", "alpha"));
    platform::fake::setWallClock(platform::wallClockNow() + jump);
    dictation.speak({{2, 0.6}, {0, 0.4}});
    ASSERT_TRUE(waitForWord("partial", "bravo"));
    dictation.wait(3.0);
    EXPECT_EQ(wordsOf("final"), (std::vector<std::string>{"alpha", "bravo"}));
  }
}

// Stop at any moment of a phrase: what was written before it holds each
// word in at most one final, and nothing comes after it.
TEST(RecognitionDriverFinals, StopAtAnyMomentRepeatsNothing) {
  for (int stopStep = 0; stopStep <= 60; stopStep += 5) {
    SCOPED_TRACE(testing::Message() << "stop after " << stopStep * 50 << " ms");
    Dictation dictation;
    const Audio speech = {{1, 0.6}, {0, 1.0}, {2, 0.6}, {0, 0.8}};
    Audio played;
    double left = stopStep * 0.05;
    for (const auto& [level, seconds] : speech) {
      if (left > 0) {
        played.emplace_back(level, std::min(seconds, left));
        left -= seconds;
      }
    }
    dictation.speak(played);
    dictation.request().endAudio();
    dictation.task().cancel();
    // A delivery that began before the cancel may still be writing; none
    // begins after it.
    const std::size_t begun = dictation.settledDeliveries();
    const std::size_t atStop = written().size();
    // Real time passes after the cancel and no delivery may begin: the quiet
    // is what is tested.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(dictation.settledDeliveries(), begun);
    EXPECT_EQ(written().size(), atStop);
    std::vector<std::string> finals = wordsOf("final");
    std::sort(finals.begin(), finals.end());
    EXPECT_EQ(std::adjacent_find(finals.begin(), finals.end()), finals.end());
  }
}

// Audio input lost while words wait for their final: the words are written,
// the loss is told, and the silence check still finalizes them.
TEST(RecognitionDriverFinals, LostInputKeepsThePendingWords) {
  Dictation dictation;
  dictation.speak({{1, 0.3}});
  platform::AudioPCMBuffer lost;
  lost.inputLost = true;
  lost.inputLostDescription = "Connection terminated";
  dictation.request().appendAudioPCMBuffer(lost);
  ASSERT_TRUE(waitForWord("error", "terminated"));
  dictation.hostChecks(2.0);
  EXPECT_EQ(written(), (Events{{"partial", "Alpha"},
                               {"error", "Audio input was lost: Connection terminated"},
                               {"final", "Alpha"}}));
}

// An engine's words in another encoding than UTF-8 reach the host as text,
// each byte that is not UTF-8 as U+FFFD, in partials and finals alike.
TEST(RecognitionDriverFinals, WordsNotInUtf8ReachTheHostRepaired) {
  Dictation dictation;
  dictation.speak({{kLatin1, 0.3}});
  ASSERT_TRUE(waitForWord("partial", "caf\uFFFD"));
  dictation.hostChecks(2.0);
  EXPECT_EQ(written(), (Events{{"partial", "Caf\uFFFD"}, {"final", "Caf\uFFFD"}}));
}

// A decoder that falls behind the microphone at the end of the first words
// it hears, before it hears them again: however long it takes, the host
// takes no quiet for silence while the decoder has not heard it, and the
// phrase's one final holds the words of the second hearing.
TEST(RecognitionDriverFinals,
     ADecoderBehindTheMicrophoneHasItsPhraseFinalizedOnceItHasHeardTheQuiet) {
  Dictation dictation;
  dictation.hearsFirst("bravo");
  dictation.speak({{1, 0.6}});
  ASSERT_TRUE(waitForWord("partial", "bravo"));
  dictation.holdAtTheEnd(true);
  dictation.arrives({{0, 3.0}});
  ASSERT_TRUE(dictation.holdsStill());
  dictation.hostChecks(3.0);
  EXPECT_EQ(written(), (Events{{"partial", "Bravo"}}));
  dictation.holdAtTheEnd(false);
  dictation.decoderCatchesUp();
  dictation.wait(2.0);
  EXPECT_EQ(written(), (Events{{"partial", "Bravo"}, {"partial", "Alpha"}, {"final", "Alpha"}}));
}

// A microphone that hands the request its next piece while the decoder
// decodes each one, so that no read of the recognition finds the ring
// empty: the decoder keeps up all the same, and its phrase is final 1.5 s
// after its words, at the host's check.
TEST(RecognitionDriverFinals, ADecoderThatNeverFindsTheRingEmptyKeepsUpAndHasItsFinal) {
  Dictation dictation;
  dictation.speak({{1, 0.6}});
  ASSERT_TRUE(waitForWord("partial", "alpha"));
  std::atomic<int> left = 150;
  dictation.afterEachPiece([&] {
    const int piece = left.fetch_sub(1);
    if (piece <= 0) {
      return;
    }
    feed(dictation.request(), {{0, 0.02}});
    platform::fake::passTime(20ms);
    if (piece % 10 == 0) {
      dictation.check();
    }
  });
  feed(dictation.request(), {{0, 0.02}});
  unit_test::eventually([&] { return left <= 0; });
  ASSERT_LE(left, 0);
  dictation.afterEachPiece({});
  EXPECT_EQ(written(), (Events{{"partial", "Alpha"}, {"final", "Alpha"}}));
}

// Decoding that lags behind gets through a long pause in the audio in no
// time: the words after it join the phrase the host has not finalized yet,
// and reach its final once.
TEST(RecognitionDriver, ALaggingDecoderJoinsWhatTheHostHasNotFinalized) {
  Dictation dictation;
  dictation.arrives({{1, 0.6}, {0, 2.5}, {2, 0.6}, {0, 1.0}});
  dictation.wait(2.0);
  EXPECT_EQ(written(),
            (Events{{"partial", "Alpha"}, {"partial", "Alpha bravo"}, {"final", "Alpha bravo"}}));
}

// The engine's first segment with words is heard again once it has ended,
// and the host's last transcript of it holds the words of that second
// hearing. Later segments are heard once.
TEST(RecognitionDriver, TheFirstSegmentWithWordsIsHeardAgainOnceItEnds) {
  Dictation dictation;
  dictation.hearsFirst("bravo");
  dictation.arrives({{1, 0.6}, {0, 1.0}});
  dictation.wait(2.0);
  dictation.arrives({{0, 2.5}, {1, 0.6}, {0, 1.0}});
  dictation.wait(4.0);
  EXPECT_EQ(written(), (Events{{"partial", "Bravo"},
                               {"partial", "Alpha"},
                               {"final", "Alpha"},
                               {"partial", "Alpha"},
                               {"final", "Alpha"}}));
}

// A noise that the engine takes for a segment adds no words, so the
// phrase it would close is not sent again, and the host reads no second
// "final" for it.
TEST(RecognitionDriver, ANoiseAfterAFinalizedPhraseSendsNothing) {
  Dictation dictation;
  dictation.arrives({{1, 0.6}, {0, 1.0}});
  dictation.wait(1.8);
  dictation.arrives({{kNoise, 0.4}, {0, 2.5}});
  dictation.wait(3.0);
  EXPECT_EQ(written(), (Events{{"partial", "Alpha"}, {"final", "Alpha"}}));
}

// Speech that resumes after the host finalized what came before starts a new
// phrase: the host's next final holds only the new words.
TEST(RecognitionDriver, SpeechAfterAFinalizedPhraseStartsANewOne) {
  Dictation dictation;
  dictation.arrives({{1, 0.6}, {0, 1.6}});
  dictation.wait(1.8);
  dictation.arrives({{2, 0.6}, {0, 1.0}});
  dictation.wait(2.5);
  EXPECT_EQ(
      written(),
      (Events{{"partial", "Alpha"}, {"final", "Alpha"}, {"partial", "Bravo"}, {"final", "Bravo"}}));
}

// Everything a bare handler was given, shared with the recognition thread,
// which may outlive the test's view of the task.
struct Deliveries {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> texts;
  std::vector<bool> finals;
  std::vector<std::string> errors;
  bool holdDelivery = false;
  bool holding = false;

  static platform::SpeechResultHandler handlerFor(const std::shared_ptr<Deliveries>& self) {
    return [self](const platform::SpeechRecognitionResult* result,
                  const platform::SpeechRecognitionError* error) {
      std::unique_lock hold(self->lock);
      if (result != nullptr) {
        self->texts.push_back(result->bestTranscription);
        self->finals.push_back(result->isFinal);
      }
      if (error != nullptr) {
        self->errors.push_back(error->localizedDescription);
      }
      self->holding = self->holdDelivery;
      self->changed.notify_all();
      // A host that stopped reading leaves the writer blocked like this.
      self->changed.wait(hold, [&] { return !self->holdDelivery; });
      self->holding = false;
      self->changed.notify_all();
    };
  }
};

// Runs `work` on another thread and says whether it returned within a few
// seconds; a cancel that waits would never return while the test holds the
// recognition thread.
bool returnsAtOnce(const std::function<void()>& work) {
  auto done = std::async(std::launch::async, work);
  return done.wait_for(5s) == std::future_status::ready;
}

// Cancel and the release of task, request and recognizer never wait: not for
// a delivery blocked writing to a host that stopped reading, nor for a long
// pass of the engine. Once cancel has returned no delivery starts.
TEST(RecognitionDriverCancel, ReturnsAtOnceAndNothingIsDeliveredAfter) {
  enum class Held { delivery, endOfSegment };
  for (const Held held : {Held::delivery, Held::endOfSegment}) {
    SCOPED_TRACE(held == Held::delivery ? "held in a delivery" : "held in the engine");
    auto script = std::make_shared<Script>();
    auto deliveries = std::make_shared<Deliveries>();
    script->holdEndSegment = held == Held::endOfSegment;
    deliveries->holdDelivery = held == Held::delivery;
    auto recognizer = makeRecognizer(script);
    auto request = platform::recognition::makeRequest();
    auto task = recognizer->recognitionTask(request, Deliveries::handlerFor(deliveries));
    // The first word is delivered during speech; the engine's pass comes at
    // the end of the segment.
    feed(*request, {{1, 0.6}, {0, 0.5}});
    {
      std::unique_lock hold(held == Held::delivery ? deliveries->lock : script->lock);
      auto& changed = held == Held::delivery ? deliveries->changed : script->changed;
      const bool& holding = held == Held::delivery ? deliveries->holding : script->holding;
      ASSERT_TRUE(changed.wait_for(hold, 10s, [&] { return holding; }));
    }
    const std::size_t before = [&] {
      std::lock_guard hold(deliveries->lock);
      return deliveries->texts.size();
    }();
    EXPECT_TRUE(returnsAtOnce([&] { task->cancel(); }));
    EXPECT_TRUE(returnsAtOnce([&] {
      task.reset();
      request.reset();
      recognizer.reset();
    }));
    {
      std::lock_guard hold(deliveries->lock);
      deliveries->holdDelivery = false;
    }
    {
      std::lock_guard hold(script->lock);
      script->holdEndSegment = false;
    }
    deliveries->changed.notify_all();
    script->changed.notify_all();
    // Once the held thread has gone on, real time passes and nothing more
    // may be delivered: the quiet is what is tested.
    if (held == Held::delivery) {
      std::unique_lock hold(deliveries->lock);
      EXPECT_TRUE(deliveries->changed.wait_for(hold, 10s, [&] { return !deliveries->holding; }));
    } else {
      std::unique_lock hold(script->lock);
      EXPECT_TRUE(script->changed.wait_for(hold, 10s, [&] { return !script->holding; }));
    }
    std::this_thread::sleep_for(300ms);
    std::lock_guard hold(deliveries->lock);
    EXPECT_EQ(deliveries->texts.size(), before);
    EXPECT_TRUE(deliveries->errors.empty());
  }
}

// The handler is given written text, partial results and the result that
// ends the task alike.
TEST(RecognitionDriverFormat, DeliversEveryResultAsWrittenText) {
  auto deliveries = std::make_shared<Deliveries>();
  auto recognizer = makeRecognizer(std::make_shared<Script>());
  auto request = platform::recognition::makeRequest();
  auto task = recognizer->recognitionTask(request, Deliveries::handlerFor(deliveries));
  feed(*request, {{3, 0.5}, {4, 0.5}, {0, 0.5}});
  request->endAudio();
  std::unique_lock hold(deliveries->lock);
  ASSERT_TRUE(deliveries->changed.wait_for(
      hold, 10s, [&] { return !deliveries->finals.empty() && deliveries->finals.back(); }));
  EXPECT_EQ(deliveries->texts, (std::vector<std::string>{"20", "25", "25"}));
  EXPECT_EQ(deliveries->finals, (std::vector<bool>{false, false, true}));
}

// The model loads in the background: the recognizer is available at once,
// and speech that came before the model was ready is heard in full.
TEST(RecognitionDriverModel, LoadsInTheBackgroundAndHearsWhatCameBefore) {
  auto script = std::make_shared<Script>();
  script->holdLoad = true;
  auto deliveries = std::make_shared<Deliveries>();
  auto recognizer = makeRecognizer(script);
  EXPECT_TRUE(recognizer->isAvailable());
  auto request = platform::recognition::makeRequest();
  feed(*request, {{1, 0.6}, {0, 0.5}, {2, 0.6}, {0, 0.5}});
  auto task = recognizer->recognitionTask(request, Deliveries::handlerFor(deliveries));
  {
    std::unique_lock hold(script->lock);
    ASSERT_TRUE(script->changed.wait_for(hold, 10s, [&] { return script->loading; }));
  }
  // Real time passes while the load holds still and nothing may be
  // delivered: the quiet is what is tested.
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard hold(deliveries->lock);
    EXPECT_TRUE(deliveries->texts.empty());
  }
  script->release(&Script::holdLoad);
  request->endAudio();
  std::unique_lock hold(deliveries->lock);
  ASSERT_TRUE(deliveries->changed.wait_for(
      hold, 10s, [&] { return !deliveries->finals.empty() && deliveries->finals.back(); }));
  EXPECT_EQ(deliveries->texts.back(), "Alpha bravo");
}

// A model may take up to 20 s to load. What the microphone hears meanwhile
// is kept, at 48 kHz as at any lower rate; audio beyond what the request
// holds makes room by dropping the oldest, never the newest.
TEST(RecognitionDriverModel, KeepsTheAudioOfTheSlowestLoadAndThenTheLatest) {
  const struct {
    double quietSec;
    std::vector<std::string> heard;
  } cases[] = {
      {19.0, {"Alpha", "Alpha bravo"}},
      {23.0, {"Bravo"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quietSec);
    platform::fake::reset();
    auto script = std::make_shared<Script>();
    script->holdLoad = true;
    // A decoder at the microphone's rate hears exactly what was kept, and
    // takes as long as the audio lasts.
    script->rate = 48000.0;
    script->decodingPace = 1.0;
    auto deliveries = std::make_shared<Deliveries>();
    auto recognizer = makeRecognizer(script);
    auto request = platform::recognition::makeRequest();
    auto task = recognizer->recognitionTask(request, Deliveries::handlerFor(deliveries));
    feed(*request, {{1, 0.6}, {0, c.quietSec}, {2, 0.6}, {0, 0.5}}, 48000.0);
    script->release(&Script::holdLoad);
    request->endAudio();
    // No host finalizes here, so the words after the quiet join the phrase.
    std::unique_lock hold(deliveries->lock);
    ASSERT_TRUE(deliveries->changed.wait_for(
        hold, 10s, [&] { return !deliveries->finals.empty() && deliveries->finals.back(); }));
    std::vector<std::string> heard;
    for (const std::string& text : deliveries->texts) {
      if (!text.empty() && (heard.empty() || heard.back() != text)) {
        heard.push_back(text);
      }
    }
    EXPECT_EQ(heard, c.heard);
  }
  platform::fake::reset();
}

// Stop while the model loads: cancel and the release of everything return at
// once, the load is left to end by itself, and nothing is delivered.
TEST(RecognitionDriverModel, StopDuringTheLoadWaitsForNothing) {
  auto script = std::make_shared<Script>();
  script->holdLoad = true;
  auto deliveries = std::make_shared<Deliveries>();
  auto recognizer = makeRecognizer(script);
  auto request = platform::recognition::makeRequest();
  auto task = recognizer->recognitionTask(request, Deliveries::handlerFor(deliveries));
  feed(*request, {{1, 0.6}, {0, 0.5}});
  EXPECT_TRUE(returnsAtOnce([&] {
    request->endAudio();
    task->cancel();
    task.reset();
    request.reset();
    recognizer.reset();
  }));
  script->release(&Script::holdLoad);
  {
    std::unique_lock hold(script->lock);
    EXPECT_TRUE(script->changed.wait_for(hold, 10s, [&] { return script->loaded; }));
  }
  // Once the load has ended, real time passes and nothing may be delivered:
  // the quiet is what is tested.
  std::this_thread::sleep_for(300ms);
  std::lock_guard hold(deliveries->lock);
  EXPECT_TRUE(deliveries->texts.empty());
  EXPECT_TRUE(deliveries->errors.empty());
}

// A model that is there but fails to load after all: the host hears of it
// once, through the task.
TEST(RecognitionDriverModel, AModelThatDoesNotLoadIsReportedOnceByItsTask) {
  auto recognizer = makeRecognizer(std::make_shared<Script>(), false);
  EXPECT_TRUE(recognizer->isAvailable());
  auto deliveries = std::make_shared<Deliveries>();
  auto task = recognizer->recognitionTask(platform::recognition::makeRequest(),
                                          Deliveries::handlerFor(deliveries));
  std::unique_lock hold(deliveries->lock);
  ASSERT_TRUE(deliveries->changed.wait_for(hold, 10s, [&] { return !deliveries->errors.empty(); }));
  EXPECT_EQ(deliveries->errors, std::vector<std::string>{"The speech model could not be loaded"});
  EXPECT_TRUE(deliveries->texts.empty());
}

// A decoder that goes down in the middle of speech: its task reports one
// error and delivers nothing more, and a later task hears the same, since the
// model is as good as not loaded.
TEST(RecognitionDriverModel, ADecoderThatGoesDownIsReportedOnceAndStaysDown) {
  auto script = std::make_shared<Script>();
  script->loseOnLevel = 2;
  auto recognizer = makeRecognizer(script);
  for (int task = 0; task < 2; ++task) {
    SCOPED_TRACE(task);
    auto deliveries = std::make_shared<Deliveries>();
    auto request = platform::recognition::makeRequest();
    feed(*request, {{1, 0.6}, {0, 0.5}, {2, 0.6}, {0, 0.5}, {1, 0.6}, {0, 0.5}});
    request->endAudio();
    auto running = recognizer->recognitionTask(request, Deliveries::handlerFor(deliveries));
    std::unique_lock hold(deliveries->lock);
    ASSERT_TRUE(
        deliveries->changed.wait_for(hold, 10s, [&] { return !deliveries->errors.empty(); }));
    hold.unlock();
    // Real time passes with the rest of the audio behind the loss and
    // nothing more may be delivered: the quiet is what is tested.
    std::this_thread::sleep_for(300ms);
    hold.lock();
    EXPECT_EQ(deliveries->errors, std::vector<std::string>{"The speech model could not be loaded"});
    EXPECT_EQ(std::count(deliveries->finals.begin(), deliveries->finals.end(), true), 0);
    for (const std::string& text : deliveries->texts) {
      EXPECT_EQ(text, "Alpha");
    }
  }
}

}  // namespace

}  // namespace platform::recognition
