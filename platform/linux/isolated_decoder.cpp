// Threads: loadInChildProcess runs on the caller's thread (the recognizer's
// loading thread) and blocks it until the child has loaded. The decoder it
// returns is used by one thread at a time, as every decoder is, and holds
// no state another thread touches. The child process has a single thread.
#include "platform/linux/isolated_decoder.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/child_process.h"

namespace platform::isolation {

namespace {

// Requests, one message each on a sequenced-packet socket; every answer
// begins with a byte of its own, so that no answer is an empty message.
constexpr char kStart = 's';
constexpr char kFeed = 'f';
constexpr char kInSpeech = 'i';
constexpr char kHypothesis = 'h';
constexpr char kEnd = 'e';
constexpr char kReady = 'y';
constexpr char kYes = '1';
constexpr char kNo = '0';

constexpr std::size_t kMaxFeedSamples = (kMaxMessage - 1) / sizeof(std::int16_t);

// The argument that makes the executable a child; with no channel it is
// ignored.
constexpr char kChildArgument[] = "--serve-decoder";

[[noreturn]] void serve(int channel, recognition::SpeechDecoder& decoder) {
  std::vector<char> message(kMaxMessage);
  std::vector<std::int16_t> samples(kMaxFeedSamples);
  std::string answer;
  for (;;) {
    const ssize_t got = recv(channel, message.data(), message.size(), 0);
    if (got <= 0) {
      // This process has let the decoder go, or has ended.
      _exit(0);
    }
    answer.assign(1, kYes);
    switch (message[0]) {
      case kStart:
        answer[0] = decoder.startUtterance() ? kYes : kNo;
        break;
      case kFeed: {
        const std::size_t count = (static_cast<std::size_t>(got) - 1) / sizeof(std::int16_t);
        std::memcpy(samples.data(), message.data() + 1, count * sizeof(std::int16_t));
        decoder.feed(samples.data(), count);
        break;
      }
      case kInSpeech:
        answer[0] = decoder.inSpeech() ? kYes : kNo;
        break;
      case kHypothesis:
        answer += decoder.hypothesis();
        answer.resize(std::min(answer.size(), kMaxMessage));
        break;
      case kEnd:
        decoder.endUtterance();
        break;
      default:
        _exit(1);
    }
    if (send(channel, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) {
      _exit(0);
    }
  }
}

class ChildDecoder final : public recognition::SpeechDecoder {
 public:
  ChildDecoder(std::unique_ptr<ChildProcess> child, double rate, IsolationLimits limits)
      : child_(std::move(child)),
        rate_(rate),
        slowdown_(limits.slowdown),
        slack_(limits.slack),
        budget_(limits.slack) {
    message_.reserve(kMaxMessage);
    answer_.resize(kMaxMessage);
  }
  ChildDecoder(const ChildDecoder&) = delete;
  ChildDecoder& operator=(const ChildDecoder&) = delete;
  ~ChildDecoder() override = default;

  [[nodiscard]] double sampleRate() const override { return rate_; }
  bool startUtterance() override { return ask(kStart) && answer_[0] == kYes; }
  void feed(const std::int16_t* samples, std::size_t count) override {
    while (count > 0 && !lost()) {
      const std::size_t piece = std::min(count, kMaxFeedSamples);
      message_.assign(1, kFeed);
      message_.append(reinterpret_cast<const char*>(samples), piece * sizeof(std::int16_t));
      budget_ += std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::duration<double>(slowdown_ * static_cast<double>(piece) / rate_));
      call();
      samples += piece;
      count -= piece;
    }
  }
  bool inSpeech() override { return ask(kInSpeech) && answer_[0] == kYes; }
  std::string hypothesis() override {
    if (!ask(kHypothesis)) {
      return {};
    }
    return {answer_.data() + 1, answerSize_ - 1};
  }
  void endUtterance() override { ask(kEnd); }
  [[nodiscard]] bool lost() const override { return child_->ended(); }

 private:
  bool ask(char what) {
    message_.assign(1, what);
    return call();
  }

  // Sends the message and waits for its answer. An answer that does not come
  // within the budget of the child's CPU time, or while the child does
  // nothing at all, loses the decoder for good. Time this process spends
  // stopped or waiting for a CPU costs the child nothing.
  bool call() {
    if (!child_->send(message_)) {
      return false;
    }
    const std::chrono::nanoseconds before = child_->cpuTime();
    const std::optional<std::size_t> got = child_->receive(answer_, Patience{budget_, slack_});
    if (!got) {
      return false;
    }
    budget_ -= child_->cpuTime() - before;
    if (budget_.count() < 0) {
      child_->end();
      return false;
    }
    // Time saved while decoding well is not kept: hours of it would let a
    // decoder that starts spinning late go on for as long.
    budget_ = std::min(budget_, slack_);
    answerSize_ = *got;
    return true;
  }

  const std::unique_ptr<ChildProcess> child_;
  const double rate_;
  const double slowdown_;
  const std::chrono::nanoseconds slack_;
  // What is left of the CPU time the decoder may spend in its calls.
  std::chrono::nanoseconds budget_;
  std::string message_;
  std::vector<char> answer_;
  std::size_t answerSize_ = 0;
};

}  // namespace

std::unique_ptr<recognition::SpeechDecoder> loadInChildProcess(std::string_view recipe,
                                                               IsolationLimits limits) {
  if (recipe.empty() || recipe.size() > kMaxMessage) {
    return nullptr;
  }
  std::unique_ptr<ChildProcess> child = ChildProcess::start(kChildArgument);
  if (!child || !child->send(recipe)) {
    return nullptr;
  }
  std::vector<char> ready(kMaxMessage);
  double rate = 0.0;
  const std::optional<std::size_t> got = child->receive(ready, Patience{limits.load, limits.load});
  if (!got || *got != 1 + sizeof rate || ready[0] != kReady) {
    return nullptr;
  }
  std::memcpy(&rate, ready.data() + 1, sizeof rate);
  return std::make_unique<ChildDecoder>(std::move(child), rate, limits);
}

void serveDecoderIfChild(int argc, char** argv, const DecoderLoader& load) {
  const int channel = channelIfStartedAs(argc, argv, kChildArgument);
  if (channel < 0) {
    return;
  }
  try {
    std::vector<char> message(kMaxMessage);
    const ssize_t got = recv(channel, message.data(), message.size(), 0);
    if (got <= 0) {
      _exit(0);
    }
    std::unique_ptr<recognition::SpeechDecoder> decoder =
        load(std::string_view(message.data(), static_cast<std::size_t>(got)));
    if (!decoder) {
      _exit(0);
    }
    std::string ready(1, kReady);
    const double rate = decoder->sampleRate();
    ready.append(reinterpret_cast<const char*>(&rate), sizeof rate);
    if (send(channel, ready.data(), ready.size(), MSG_NOSIGNAL) < 0) {
      _exit(0);
    }
    serve(channel, *decoder);
  } catch (...) {
  }
  _exit(1);
}

}  // namespace platform::isolation
