// Threads: loadInChildProcess runs on the caller's thread (the recognizer's
// loading thread) and blocks it until the child has loaded. The decoder it
// returns is used by one thread at a time, as every decoder is, and holds
// no state another thread touches. The child process has a single thread.
#include "platform/linux/isolation/isolated_decoder.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/isolation/child_process.h"
#include "platform/linux/isolation/child_side.h"

namespace platform::isolation {

namespace {

// The decoder's messages. This process asks, and the child answers every
// message but load with one answer.
enum class DecoderMessage : std::uint8_t {
  // To the child, first: the recipe of the decoder to load, as a text.
  load = 1,
  // To a streaming decoder's child: open a segment; hear a piece of
  // audio (1 when the words are asked for or 0, then samples); the words so
  // far; close the segment.
  startSegment,
  hear,
  hypothesis,
  endSegment,
  // From the child, once loaded: the decoder's sample rate, a double, and
  // its shape, kStreaming or kWindow.
  hello,
  // From the child, for each message: 1 or 0 for whether a segment
  // opened; 1 or 0 for whether a piece heard leaves the engine in speech,
  // then the words asked for; the words so far; the words of the segment
  // closed; and for a segment, its words or nothing.
  answer,
  // To a window decoder's child: 1 to begin a new segment or 0 to go on with
  // the one open, 1 when the segment is over or 0, and samples to add to
  // it; extend is answered with nothing, decode with the segment's words.
  extendSegment,
  decodeSegment,
};

constexpr std::uint32_t kStreaming = 1;
constexpr std::uint32_t kWindow = 2;
// The samples that fit in a message of audio, after its tag and flags.
const std::size_t kPieceSamplesThatFit = Message(DecoderMessage::hear).u32(0).samplesThatFit();
const std::size_t kSegmentSamplesThatFit =
    Message(DecoderMessage::decodeSegment).u32(0).u32(0).samplesThatFit();

// The argument that makes the executable a child; with no channel it is
// ignored.
constexpr char kChildArgument[] = "--serve-decoder";

// Sends the message and waits for its answer: an answer that does not come
// within `budget` of the child's CPU time, or within `slack` of the child
// doing nothing at all, ends the child, as does any other message. Time
// this process spends stopped or waiting for a CPU costs the child nothing.
// `spent` is the CPU time the answer took.
std::optional<MessageReader> askWithin(ChildProcess& child, const Message& message,
                                       std::chrono::nanoseconds budget,
                                       std::chrono::nanoseconds slack,
                                       std::chrono::nanoseconds& spent) {
  if (!child.send(message, Patience{slack, slack})) {
    return std::nullopt;
  }
  const std::chrono::nanoseconds before = child.cpuTime();
  std::optional<MessageReader> answer = child.receive(Patience{budget, slack});
  if (!answer) {
    return std::nullopt;
  }
  spent = child.cpuTime() - before;
  if (spent > budget || !answer->is(DecoderMessage::answer)) {
    child.end();
    return std::nullopt;
  }
  return answer;
}

class ChildDecoder final : public recognition::SpeechDecoder {
 public:
  ChildDecoder(std::unique_ptr<ChildProcess> child, double rate, IsolationLimits limits)
      : child_(std::move(child)),
        rate_(rate),
        slowdown_(limits.slowdown),
        slack_(limits.slack),
        budget_(limits.slack) {}
  ChildDecoder(const ChildDecoder&) = delete;
  ChildDecoder& operator=(const ChildDecoder&) = delete;
  ~ChildDecoder() override = default;

  [[nodiscard]] double sampleRate() const override { return rate_; }
  bool startSegment() override {
    std::optional<MessageReader> answer = call(Message(DecoderMessage::startSegment));
    closedWords_.reset();
    speech_ = false;
    return answer && answer->u32() == 1;
  }
  void feed(const std::int16_t* samples, std::size_t count) override {
    hear(samples, count, false);
  }
  // As of the last piece heard: the engine hears nothing in between.
  bool inSpeech() override { return speech_ && !lost(); }
  std::string hypothesis() override {
    if (closedWords_) {
      return lost() ? std::string() : *closedWords_;
    }
    std::optional<MessageReader> answer = call(Message(DecoderMessage::hypothesis));
    return answer ? answer->text() : std::string();
  }
  void endSegment() override {
    std::optional<MessageReader> answer = call(Message(DecoderMessage::endSegment));
    speech_ = false;
    closedWords_ = answer ? answer->text() : std::string();
  }
  // Audio longer than a message holds goes in as many, the words asked for
  // with the last; no audio asks nothing. A child gone on the way answers
  // no more, so nothing is heard.
  Heard hear(const std::int16_t* samples, std::size_t count, bool words) override {
    Heard heard{.inSpeech = inSpeech(), .words = {}};
    while (count > 0) {
      const std::size_t part = std::min(count, kPieceSamplesThatFit);
      Message message(DecoderMessage::hear);
      message.u32(part == count && words ? 1 : 0).samples(samples, part);
      budget_ += std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::duration<double>(slowdown_ * static_cast<double>(part) / rate_));
      std::optional<MessageReader> answer = call(message);
      if (!answer) {
        speech_ = false;
        return {};
      }
      speech_ = answer->u32() == 1;
      heard = Heard{.inSpeech = speech_, .words = answer->text()};
      samples += part;
      count -= part;
    }
    return heard;
  }
  [[nodiscard]] bool lost() const override { return child_->ended(); }

 private:
  // Asks within what is left of the budget; an answer that does not come
  // within it loses the decoder for good.
  std::optional<MessageReader> call(const Message& message) {
    std::chrono::nanoseconds spent{};
    std::optional<MessageReader> answer = askWithin(*child_, message, budget_, slack_, spent);
    if (answer) {
      // Time saved while decoding well is not kept: hours of it would let a
      // decoder that starts spinning late go on for as long.
      budget_ = std::min(budget_ - spent, slack_);
    }
    return answer;
  }

  const std::unique_ptr<ChildProcess> child_;
  const double rate_;
  const double slowdown_;
  const std::chrono::nanoseconds slack_;
  // What is left of the CPU time the decoder may spend in its calls.
  std::chrono::nanoseconds budget_;
  // Whether the engine heard speech in the last piece, and the words of the
  // segment once it is closed.
  bool speech_ = false;
  std::optional<std::string> closedWords_;
};

// A window decoder's calls, sent as its decodes: the audio added since the
// last decode goes with the next, in as many messages as it takes.
class ChildSegmentDecoder final : public recognition::SegmentDecoder {
 public:
  ChildSegmentDecoder(std::unique_ptr<ChildProcess> child, double rate, IsolationLimits limits)
      : child_(std::move(child)), rate_(rate), slowdown_(limits.slowdown), slack_(limits.slack) {}
  ChildSegmentDecoder(const ChildSegmentDecoder&) = delete;
  ChildSegmentDecoder& operator=(const ChildSegmentDecoder&) = delete;
  ~ChildSegmentDecoder() override = default;

  [[nodiscard]] double sampleRate() const override { return rate_; }
  void startSegment() override {
    added_.clear();
    fresh_ = true;
    segmentSamples_ = 0;
  }
  void add(const std::int16_t* samples, std::size_t count) override {
    added_.insert(added_.end(), samples, samples + count);
    segmentSamples_ += count;
  }
  std::string decode(bool last) override {
    std::size_t sent = 0;
    while (!lost()) {
      const std::size_t left = added_.size() - sent;
      const bool decodes = left <= kSegmentSamplesThatFit;
      Message message(decodes ? DecoderMessage::decodeSegment : DecoderMessage::extendSegment);
      message.u32(fresh_ ? 1 : 0).u32(last ? 1 : 0);
      const std::size_t part = std::min(left, message.samplesThatFit());
      message.samples(added_.data() + sent, part);
      sent += part;
      fresh_ = false;
      const auto patience =
          decodes ? slack_ + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::duration<double>(
                                     slowdown_ * static_cast<double>(segmentSamples_) / rate_))
                  : std::chrono::nanoseconds(slack_);
      std::optional<MessageReader> answer = call(message, patience);
      if (!answer) {
        break;
      }
      if (decodes) {
        added_.clear();
        return answer->text();
      }
    }
    added_.clear();
    return {};
  }
  [[nodiscard]] bool lost() const override { return child_->ended(); }

 private:
  // With a budget for this call alone.
  std::optional<MessageReader> call(const Message& message, std::chrono::nanoseconds budget) {
    std::chrono::nanoseconds spent{};
    return askWithin(*child_, message, budget, slack_, spent);
  }

  const std::unique_ptr<ChildProcess> child_;
  const double rate_;
  const double slowdown_;
  const std::chrono::nanoseconds slack_;
  // The samples added since the last decode, and whether they begin a new
  // segment.
  std::vector<std::int16_t> added_;
  bool fresh_ = true;
  std::size_t segmentSamples_ = 0;
};

// The child's side: each call of the parent's on the decoder it loaded.

// Words in an answer, as many as it holds.
void putWords(Message& answer, const std::string& words) {
  answer.text(std::string_view(words).substr(0, answer.textThatFits()));
}

bool answerWindow(recognition::SegmentDecoder& decoder, MessageReader& message, ChildSide& parent,
                  std::vector<std::int16_t>& samples) {
  const bool decode = message.is(DecoderMessage::decodeSegment);
  if (!decode && !message.is(DecoderMessage::extendSegment)) {
    return false;
  }
  const std::uint32_t fresh = message.u32();
  const std::uint32_t last = message.u32();
  message.samples(samples);
  if (!message.ok() || fresh > 1 || last > 1) {
    return false;
  }
  if (fresh == 1) {
    decoder.startSegment();
  }
  decoder.add(samples.data(), samples.size());
  Message answer(DecoderMessage::answer);
  if (decode) {
    putWords(answer, decoder.decode(last == 1));
  }
  parent.send(answer);
  return true;
}

bool answer(recognition::SpeechDecoder& decoder, MessageReader& message, ChildSide& parent,
            std::vector<std::int16_t>& samples) {
  Message answer(DecoderMessage::answer);
  if (message.is(DecoderMessage::startSegment)) {
    answer.u32(decoder.startSegment() ? 1 : 0);
  } else if (message.is(DecoderMessage::hear)) {
    const std::uint32_t asked = message.u32();
    message.samples(samples);
    if (!message.ok() || asked > 1) {
      return false;
    }
    const recognition::SpeechDecoder::Heard heard =
        decoder.hear(samples.data(), samples.size(), asked == 1);
    answer.u32(heard.inSpeech ? 1 : 0);
    putWords(answer, heard.words);
  } else if (message.is(DecoderMessage::hypothesis)) {
    putWords(answer, decoder.hypothesis());
  } else if (message.is(DecoderMessage::endSegment)) {
    decoder.endSegment();
    putWords(answer, decoder.hypothesis());
  } else {
    return false;
  }
  parent.send(answer);
  return true;
}

// The loader serveDecoderIfChild was given: set in main before any thread
// starts, read only later.
DecoderLoader& processLoader() {
  static auto* const loader = new DecoderLoader;
  return *loader;
}

}  // namespace

recognition::LoadedDecoder loadInChildProcess(std::string_view recipe, IsolationLimits limits) {
  Message load(DecoderMessage::load);
  if (recipe.empty() || recipe.size() > load.textThatFits()) {
    return {};
  }
  if (!ChildProcess::canStart()) {
    try {
      return processLoader() ? processLoader()(recipe) : recognition::LoadedDecoder{};
    } catch (...) {
      return {};
    }
  }
  load.text(recipe);
  std::unique_ptr<ChildProcess> child = ChildProcess::start(kChildArgument);
  if (!child || !child->send(load, Patience{limits.load, limits.load})) {
    return {};
  }
  std::optional<MessageReader> hello = child->receive(Patience{limits.load, limits.load});
  if (!hello || !hello->is(DecoderMessage::hello)) {
    return {};
  }
  const double rate = hello->f64();
  const std::uint32_t shape = hello->u32();
  if (!hello->ok() || !(rate > 0.0)) {
    return {};
  }
  if (shape == kStreaming) {
    return {.streaming = std::make_unique<ChildDecoder>(std::move(child), rate, limits),
            .window = nullptr};
  }
  if (shape == kWindow) {
    return {.streaming = nullptr,
            .window = std::make_unique<ChildSegmentDecoder>(std::move(child), rate, limits)};
  }
  return {};
}

void serveDecoderIfChild(int argc, char** argv, const DecoderLoader& load) {
  processLoader() = load;
  recognition::LoadedDecoder decoder;
  std::vector<std::int16_t> samples;
  serveIfStartedAs(
      argc, argv,
      Service{
          kChildArgument,
          [&](ChildSide& parent) {
            MessageReader message = parent.receive();
            const std::string recipe = message.text();
            if (!message.is(DecoderMessage::load) || !message.ok()) {
              return false;
            }
            decoder = load(recipe);
            if (decoder.streaming) {
              parent.send(Message(DecoderMessage::hello)
                              .f64(decoder.streaming->sampleRate())
                              .u32(kStreaming));
              return true;
            }
            if (decoder.window) {
              parent.send(
                  Message(DecoderMessage::hello).f64(decoder.window->sampleRate()).u32(kWindow));
              return true;
            }
            return false;
          },
          [&](MessageReader& message, ChildSide& parent) {
            if (decoder.window) {
              return answerWindow(*decoder.window, message, parent, samples);
            }
            return answer(*decoder.streaming, message, parent, samples);
          }});
}

}  // namespace platform::isolation
