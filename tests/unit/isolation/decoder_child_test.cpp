#include "platform/linux/isolation/isolated_decoder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "platform/recognition/speech_feed.h"

namespace platform::isolation {
namespace {

using recognition::LoadedDecoder;
using recognition::SegmentDecoder;
using recognition::SpeechDecoder;

using namespace std::chrono_literals;

constexpr IsolationLimits kLimits{2s, 1s, 2.0};

// Says what it was fed; does `onFeed` first when it is fed.
class CountingDecoder final : public SpeechDecoder {
 public:
  explicit CountingDecoder(std::function<void()> onFeed = {}) : onFeed_(std::move(onFeed)) {}

  [[nodiscard]] double sampleRate() const override { return 8000.0; }
  bool startSegment() override {
    samples_ = 0;
    sum_ = 0;
    return true;
  }
  void feed(const std::int16_t* samples, std::size_t count) override {
    if (onFeed_) {
      onFeed_();
    }
    samples_ += count;
    sum_ = std::accumulate(samples, samples + count, sum_);
    speech_ = count > 0 && samples[count - 1] != 0;
  }
  bool inSpeech() override { return speech_; }
  std::string hypothesis() override {
    return std::to_string(samples_) + " samples summing to " + std::to_string(sum_);
  }
  void endSegment() override {}

 private:
  const std::function<void()> onFeed_;
  std::size_t samples_ = 0;
  std::int64_t sum_ = 0;
  bool speech_ = false;
};

// Says, for words, how many of these calls its child has made so far: the
// child makes one for each message of a streaming decoder's, and ends a
// segment with its words.
class MessageCounter final : public SpeechDecoder {
 public:
  [[nodiscard]] double sampleRate() const override { return 8000.0; }
  bool startSegment() override {
    ++messages_;
    return true;
  }
  void feed(const std::int16_t* /*samples*/, std::size_t /*count*/) override { ++messages_; }
  bool inSpeech() override {
    ++messages_;
    return true;
  }
  std::string hypothesis() override {
    ++messages_;
    return said();
  }
  void endSegment() override { ++messages_; }
  Heard hear(const std::int16_t* /*samples*/, std::size_t /*count*/, bool words) override {
    ++messages_;
    return {.inSpeech = true, .words = words ? said() : std::string()};
  }

 private:
  [[nodiscard]] std::string said() const { return std::to_string(messages_); }

  int messages_ = 0;
};

// Takes what the feed hears.
class Partials final : public recognition::SpeechListener {
 public:
  void speechBegan(double /*atSec*/) override {}
  void heard(const std::string& words) override { heard_.push_back(words); }
  void speechEnded(const std::string& /*words*/, double /*atSec*/) override {}
  void tick() override {}
  [[nodiscard]] bool mayGoOn() const override { return true; }

  std::vector<std::string> heard_;
};

// A window decoder that says what its segment holds; does `onDecode` first
// when it decodes.
class CountingSegments final : public SegmentDecoder {
 public:
  explicit CountingSegments(std::function<void()> onDecode = {}) : onDecode_(std::move(onDecode)) {}

  [[nodiscard]] double sampleRate() const override { return 16000.0; }
  void startSegment() override {
    samples_ = 0;
    sum_ = 0;
    ++segments_;
  }
  void add(const std::int16_t* samples, std::size_t count) override {
    samples_ += count;
    sum_ = std::accumulate(samples, samples + count, sum_);
  }
  std::string decode(bool last) override {
    if (onDecode_) {
      onDecode_();
    }
    return std::string(last ? "last of " : "") + "segment " + std::to_string(segments_) + ": " +
           std::to_string(samples_) + " samples summing to " + std::to_string(sum_);
  }

 private:
  const std::function<void()> onDecode_;
  int segments_ = 0;
  std::size_t samples_ = 0;
  std::int64_t sum_ = 0;
};

// Keeps a CPU busy for `time` of its own CPU time.
void burn(std::chrono::nanoseconds time) {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  const auto until =
      std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec) + time;
  do {
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  } while (std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec) < until);
}

std::mutex& heldElsewhere() {
  static std::mutex lock;
  return lock;
}

// The decoders the child makes, by their recipe: how it loads, and what a feed
// does first.
std::unique_ptr<SpeechDecoder> streamingFor(std::string_view recipe);

LoadedDecoder loadFor(std::string_view recipe) {
  if (recipe == "segments") {
    return {.streaming = nullptr, .window = std::make_unique<CountingSegments>()};
  }
  if (recipe == "segments that crash") {
    return {.streaming = nullptr,
            .window = std::make_unique<CountingSegments>([] { raise(SIGSEGV); })};
  }
  if (recipe == "segments that work") {
    return {.streaming = nullptr,
            .window = std::make_unique<CountingSegments>([] { burn(1500ms); })};
  }
  if (recipe == "segments that spin") {
    return {.streaming = nullptr, .window = std::make_unique<CountingSegments>([] { burn(1h); })};
  }
  return {.streaming = streamingFor(recipe), .window = nullptr};
}

std::unique_ptr<SpeechDecoder> streamingFor(std::string_view recipe) {
  const auto chatter = [] {
    std::puts("from the child");
    std::fflush(stdout);
    const ssize_t written = write(STDERR_FILENO, "x", 1);
    (void)written;
  };
  if (recipe == "decoder") {
    return std::make_unique<CountingDecoder>();
  }
  if (recipe == "counts its messages") {
    return std::make_unique<MessageCounter>();
  }
  if (recipe == "throws") {
    throw 1;
  }
  if (recipe == "crashes") {
    raise(SIGSEGV);
  } else if (recipe == "ends the process") {
    std::exit(0);
  } else if (recipe == "aborts") {
    std::abort();
  } else if (recipe == "never answers") {
    // A child that loads for ever is what the recipe asks for.
    std::this_thread::sleep_for(1h);
  } else if (recipe == "crashes when fed") {
    return std::make_unique<CountingDecoder>([] { raise(SIGSEGV); });
  } else if (recipe == "ends the process when fed") {
    return std::make_unique<CountingDecoder>([] { std::exit(0); });
  } else if (recipe == "spins when fed") {
    return std::make_unique<CountingDecoder>([] { burn(1h); });
  } else if (recipe == "waits forever when fed") {
    // A decoder that waits on nothing that will ever come, as the recipe asks.
    return std::make_unique<CountingDecoder>([] { std::this_thread::sleep_for(1h); });
  } else if (recipe == "falls behind") {
    // 1 ms of audio takes it 50 ms of work: over a second behind before long.
    return std::make_unique<CountingDecoder>([] { burn(50ms); });
  } else if (recipe == "is slow but keeps up") {
    // Half a second of waiting on something else for every call, and little
    // work: what the machine makes it wait is not its own time. The wait is
    // the test's point.
    return std::make_unique<CountingDecoder>([] { std::this_thread::sleep_for(500ms); });
  } else if (recipe == "takes a lock") {
    const std::lock_guard<std::mutex> taken(heldElsewhere());
    return std::make_unique<CountingDecoder>();
  } else if (recipe == "chatters") {
    chatter();
    return std::make_unique<CountingDecoder>(chatter);
  }
  return nullptr;
}

bool noChildLeft() {
  return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

TEST(IsolatedDecoderTest, OnlyALoadThatReturnsADecoderGivesOne) {
  const std::pair<const char*, bool> cases[] = {
      {"decoder", true},        {"returns none", false},     {"throws", false},
      {"crashes", false},       {"ends the process", false}, {"aborts", false},
      {"never answers", false},
  };
  for (const auto& [recipe, loads] : cases) {
    SCOPED_TRACE(recipe);
    std::unique_ptr<SpeechDecoder> decoder = loadInChildProcess(recipe, kLimits).streaming;
    EXPECT_EQ(decoder != nullptr, loads);
    if (decoder) {
      EXPECT_EQ(decoder->sampleRate(), 8000.0);
      EXPECT_FALSE(decoder->lost());
    }
    decoder.reset();
    EXPECT_TRUE(noChildLeft());
  }
}

TEST(IsolatedDecoderTest, ALockAnotherThreadHoldsIsNotHeldInTheChild) {
  // Such as the allocator's, while another thread allocates: a copy of this
  // process would wait for it forever.
  std::promise<void> taken;
  std::promise<void> done;
  std::thread holder([&] {
    const std::lock_guard<std::mutex> held(heldElsewhere());
    taken.set_value();
    done.get_future().wait();
  });
  taken.get_future().wait();
  const std::unique_ptr<SpeechDecoder> decoder =
      loadInChildProcess("takes a lock", kLimits).streaming;
  done.set_value();
  holder.join();
  EXPECT_NE(decoder, nullptr);
}

TEST(IsolatedDecoderTest, EveryCallIsAnsweredAsTheDecoderInTheChildWould) {
  std::unique_ptr<SpeechDecoder> decoder = loadInChildProcess("decoder", kLimits).streaming;
  ASSERT_NE(decoder, nullptr);
  // More than one message holds, and a last sample that says speech.
  std::vector<std::int16_t> samples(100'000);
  std::iota(samples.begin(), samples.end(), std::int16_t{-5000});
  ASSERT_TRUE(decoder->startSegment());
  decoder->feed(samples.data(), samples.size());
  EXPECT_TRUE(decoder->inSpeech());
  const std::int64_t sum = std::accumulate(samples.begin(), samples.end(), std::int64_t{0});
  EXPECT_EQ(decoder->hypothesis(), "100000 samples summing to " + std::to_string(sum));
  const std::int16_t quiet = 0;
  decoder->feed(&quiet, 1);
  EXPECT_FALSE(decoder->inSpeech());
  decoder->endSegment();
  EXPECT_FALSE(decoder->lost());
  decoder.reset();
  EXPECT_TRUE(noChildLeft());
}

// Each piece of audio the feed decodes is one message to the child and its
// answer, whether the engine is in speech and its words so far with it.
TEST(IsolatedDecoderTest, EachPieceTheFeedDecodesIsOneMessage) {
  recognition::DecoderSlot slot{.decoder = loadInChildProcess("counts its messages", kLimits),
                                .segmentOpen = false};
  ASSERT_NE(slot.decoder.streaming, nullptr);
  Partials partials;
  const std::unique_ptr<recognition::SpeechFeed> feed = recognition::feedFor(slot, partials);
  ASSERT_TRUE(feed->start());
  // A second of audio at the decoder's rate, 50 pieces of 20 ms.
  const std::vector<std::int16_t> second(8000, 1000);
  feed->add(second.data(), second.size(), 8000.0, true);
  // The segment opened was the first message; each piece, one more.
  std::vector<std::string> expected;
  for (int messages = 2; messages <= 51; ++messages) {
    expected.push_back(std::to_string(messages));
  }
  EXPECT_EQ(partials.heard_, expected);
  EXPECT_FALSE(slot.decoder.streaming->lost());
  slot = recognition::DecoderSlot{};
  EXPECT_TRUE(noChildLeft());
}

TEST(IsolatedDecoderTest, ADecoderThatGoesDownIsLostAndSaysNothingMore) {
  for (const char* recipe : {"crashes when fed", "ends the process when fed", "spins when fed",
                             "waits forever when fed", "falls behind"}) {
    SCOPED_TRACE(recipe);
    std::unique_ptr<SpeechDecoder> decoder = loadInChildProcess(recipe, kLimits).streaming;
    ASSERT_NE(decoder, nullptr);
    ASSERT_TRUE(decoder->startSegment());
    const std::vector<std::int16_t> loud(8, 1000);
    for (int piece = 0; piece < 100 && !decoder->lost(); ++piece) {
      decoder->feed(loud.data(), loud.size());
    }
    EXPECT_TRUE(decoder->lost());
    EXPECT_FALSE(decoder->inSpeech());
    EXPECT_EQ(decoder->hypothesis(), "");
    EXPECT_FALSE(decoder->startSegment());
    EXPECT_TRUE(noChildLeft());
  }
}

// Only the child's own work counts against it: waits longer than the whole
// budget, in which it uses no CPU, lose nothing.
TEST(IsolatedDecoderTest, WaitingIsNotWork) {
  std::unique_ptr<SpeechDecoder> decoder =
      loadInChildProcess("is slow but keeps up", kLimits).streaming;
  ASSERT_NE(decoder, nullptr);
  ASSERT_TRUE(decoder->startSegment());
  const std::int16_t sample = 1;
  for (int call = 0; call < 4; ++call) {
    decoder->feed(&sample, 1);
  }
  EXPECT_FALSE(decoder->lost());
  EXPECT_EQ(decoder->hypothesis(), "4 samples summing to 4");
}

TEST(IsolatedDecoderTest, NothingTheChildWritesReachesThisProcesssStreams) {
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  const int savedOut = dup(STDOUT_FILENO);
  ASSERT_EQ(dup2(pipeEnds[1], STDOUT_FILENO), STDOUT_FILENO);
  close(pipeEnds[1]);
  std::unique_ptr<SpeechDecoder> decoder = loadInChildProcess("chatters", kLimits).streaming;
  const std::int16_t sample = 1;
  if (decoder) {
    decoder->feed(&sample, 1);
  }
  dup2(savedOut, STDOUT_FILENO);
  close(savedOut);
  const bool lost = !decoder || decoder->lost();
  decoder.reset();
  char byte = 0;
  EXPECT_EQ(read(pipeEnds[0], &byte, 1), 0);  // end of file: no writer is left
  close(pipeEnds[0]);
  EXPECT_FALSE(lost);
}

// A window decoder's audio goes to the child with its decode, in as many
// messages as it takes, and a new segment forgets the one before.
TEST(IsolatedDecoderTest, AWindowDecoderHearsEachSegmentWhole) {
  LoadedDecoder loaded = loadInChildProcess("segments", kLimits);
  ASSERT_NE(loaded.window, nullptr);
  EXPECT_EQ(loaded.streaming, nullptr);
  SegmentDecoder& decoder = *loaded.window;
  EXPECT_EQ(decoder.sampleRate(), 16000.0);
  std::vector<std::int16_t> samples(100'000);
  std::iota(samples.begin(), samples.end(), std::int16_t{-5000});
  const std::int64_t sum = std::accumulate(samples.begin(), samples.end(), std::int64_t{0});
  decoder.startSegment();
  decoder.add(samples.data(), 60'000);
  EXPECT_EQ(decoder.decode(false),
            "segment 1: 60000 samples summing to " +
                std::to_string(
                    std::accumulate(samples.begin(), samples.begin() + 60'000, std::int64_t{0})));
  decoder.add(samples.data() + 60'000, 40'000);
  EXPECT_EQ(decoder.decode(true),
            "last of segment 1: 100000 samples summing to " + std::to_string(sum));
  decoder.startSegment();
  decoder.add(samples.data(), 1);
  EXPECT_EQ(decoder.decode(false), "segment 2: 1 samples summing to -5000");
  EXPECT_FALSE(decoder.lost());
  loaded.window.reset();
  EXPECT_TRUE(noChildLeft());
}

// A decode that works longer than the patience for a child doing nothing,
// within the CPU time its segment allows (1 s and twice 1 s of audio).
TEST(IsolatedDecoderTest, AWindowDecoderAtWorkIsNotTakenForOneThatWaits) {
  LoadedDecoder loaded = loadInChildProcess("segments that work", kLimits);
  ASSERT_NE(loaded.window, nullptr);
  loaded.window->startSegment();
  const std::vector<std::int16_t> second(16000, 1);
  loaded.window->add(second.data(), second.size());
  EXPECT_EQ(loaded.window->decode(true), "last of segment 1: 16000 samples summing to 16000");
  EXPECT_FALSE(loaded.window->lost());
}

TEST(IsolatedDecoderTest, AWindowDecoderThatGoesDownIsLostAndSaysNothing) {
  for (const char* recipe : {"segments that crash", "segments that spin"}) {
    SCOPED_TRACE(recipe);
    LoadedDecoder loaded = loadInChildProcess(recipe, kLimits);
    ASSERT_NE(loaded.window, nullptr);
    loaded.window->startSegment();
    const std::vector<std::int16_t> loud(1600, 1000);
    loaded.window->add(loud.data(), loud.size());
    EXPECT_EQ(loaded.window->decode(false), "");
    EXPECT_TRUE(loaded.window->lost());
    EXPECT_EQ(loaded.window->decode(true), "");
    EXPECT_TRUE(noChildLeft());
  }
}

}  // namespace
}  // namespace platform::isolation

int main(int argc, char** argv) {
  // Each decoder under test runs in a child started from this executable.
  platform::isolation::serveDecoderIfChild(argc, argv, &platform::isolation::loadFor);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
