// Threads: enginesInChildProcesses runs on the synthesis driver's worker, as
// does every call of a stand-in but voices, which reads only what was fixed
// when the stand-in was made. Each child process has a single thread.
#include "platform/linux/isolated_engines.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/child_process.h"

namespace platform::isolation {

namespace {

// Messages, one packet each; the first byte says what it is.
// Child to this process: its engine, once made; the voice of a text, loaded;
// a piece of audio, answered with kGoOn or kStop; the end of a text, spoken
// whole or stopped, or failed.
constexpr char kHello = 'y';
constexpr char kVoiceLoaded = 'v';
constexpr char kAudio = 'a';
constexpr char kSpoken = 'e';
constexpr char kFailed = 'f';
// This process to the child: a piece of the text, then how to speak it.
constexpr char kText = 't';
constexpr char kSpeak = 's';
constexpr char kGoOn = '+';
constexpr char kStop = '-';

constexpr std::size_t kMaxSamples = (kMaxMessage - 1) / sizeof(std::int16_t);

// An engine loads its voice and data in well under a second of CPU.
constexpr Patience kLoading{std::chrono::seconds(20), std::chrono::seconds(20)};
// Each piece of audio, and the end of the text, comes within this much of the
// engine's work: the slowest sentence an engine is given takes a fraction of
// it.
constexpr Patience kSpeaking{std::chrono::seconds(5), std::chrono::seconds(10)};

void putNumber(std::string& out, std::uint32_t number) {
  out.append(reinterpret_cast<const char*>(&number), sizeof number);
}

void putString(std::string& out, std::string_view text) {
  putNumber(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

// Reads what putNumber and putString wrote; once anything is missing, every
// later read gives nothing and ok() is false.
class Reader {
 public:
  explicit Reader(std::string_view message) : rest_(message) {}
  std::uint32_t number() {
    std::uint32_t number = 0;
    if (rest_.size() < sizeof number) {
      ok_ = false;
      return 0;
    }
    std::memcpy(&number, rest_.data(), sizeof number);
    rest_.remove_prefix(sizeof number);
    return number;
  }
  std::string string() {
    const std::uint32_t size = number();
    if (!ok_ || rest_.size() < size) {
      ok_ = false;
      return {};
    }
    std::string text(rest_.substr(0, size));
    rest_.remove_prefix(size);
    return text;
  }
  [[nodiscard]] std::string_view rest() const { return rest_; }
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  std::string_view rest_;
  bool ok_ = true;
};

// What a child says of its engine, and the stand-in repeats.
struct EngineFacts {
  std::string name;
  std::uint32_t sampleRate = 0;
  synthesis::VoiceTable voices;

  [[nodiscard]] std::string hello() const {
    std::string out(1, kHello);
    putString(out, name);
    putNumber(out, sampleRate);
    putNumber(out, voices.byLanguageAlone ? 1 : 0);
    putNumber(out, static_cast<std::uint32_t>(voices.byTag.size()));
    for (const auto& [tag, voice] : voices.byTag) {
      putString(out, tag);
      putString(out, voice);
    }
    return out;
  }

  static std::optional<EngineFacts> fromHello(std::string_view message) {
    if (message.empty() || message[0] != kHello) {
      return std::nullopt;
    }
    Reader reader(message.substr(1));
    EngineFacts facts;
    facts.name = reader.string();
    facts.sampleRate = reader.number();
    facts.voices.byLanguageAlone = reader.number() != 0;
    const std::uint32_t count = reader.number();
    for (std::uint32_t i = 0; i < count && reader.ok(); ++i) {
      std::string tag = reader.string();
      facts.voices.byTag.emplace(std::move(tag), reader.string());
    }
    if (!reader.ok() || facts.sampleRate == 0) {
      return std::nullopt;
    }
    return facts;
  }
};

// A child that has said what it serves.
struct StartedChild {
  std::unique_ptr<ChildProcess> child;
  EngineFacts facts;
};

std::optional<StartedChild> awaitHello(std::unique_ptr<ChildProcess> child) {
  if (!child) {
    return std::nullopt;
  }
  std::vector<char> buffer(kMaxMessage);
  const std::optional<std::size_t> got = child->receive(buffer, kLoading);
  if (!got) {
    return std::nullopt;
  }
  std::optional<EngineFacts> facts = EngineFacts::fromHello(std::string_view(buffer.data(), *got));
  if (!facts) {
    return std::nullopt;
  }
  return StartedChild{std::move(child), std::move(*facts)};
}

class EngineInChild final : public synthesis::SpeechEngine {
 public:
  EngineInChild(const char* role, StartedChild started)
      : role_(role), facts_(std::move(started.facts)), child_(std::move(started.child)) {
    buffer_.resize(kMaxMessage);
  }

  [[nodiscard]] std::string name() const override { return facts_.name; }
  [[nodiscard]] std::uint32_t sampleRate() const override { return facts_.sampleRate; }
  [[nodiscard]] const synthesis::VoiceTable& voices() const override { return facts_.voices; }

  bool synthesize(const SpeechUtterance& utterance, const std::string& voice,
                  const synthesis::AudioSink& sink) override {
    if (!ready() || !handOver(utterance, voice)) {
      return false;
    }
    bool refused = false;
    for (;;) {
      const std::optional<std::size_t> got = child_->receive(buffer_, kSpeaking);
      if (!got) {
        return false;
      }
      switch (buffer_[0]) {
        case kVoiceLoaded:
          break;
        case kAudio: {
          const std::size_t count = (*got - 1) / sizeof(std::int16_t);
          samples_.resize(count);
          std::memcpy(samples_.data(), buffer_.data() + 1, count * sizeof(std::int16_t));
          refused = refused || !sink(samples_.data(), count);
          if (!child_->send(std::string_view(refused ? &kStop : &kGoOn, 1))) {
            return false;
          }
          break;
        }
        case kSpoken:
          return true;
        case kFailed:
          return false;
        default:
          child_->end();
          return false;
      }
    }
  }

 private:
  // A child to speak, a fresh one when the last has gone; it must serve the
  // very engine the first one did.
  bool ready() {
    if (child_ && !child_->ended()) {
      return true;
    }
    child_.reset();
    std::optional<StartedChild> fresh = awaitHello(ChildProcess::start(role_));
    if (!fresh || fresh->facts.name != facts_.name ||
        fresh->facts.sampleRate != facts_.sampleRate) {
      return false;
    }
    child_ = std::move(fresh->child);
    return true;
  }

  bool handOver(const SpeechUtterance& utterance, const std::string& voice) {
    const std::string& text = utterance.text();
    std::string message;
    for (std::size_t at = 0; at < text.size(); at += kMaxMessage - 1) {
      message.assign(1, kText);
      message.append(text, at, kMaxMessage - 1);
      if (!child_->send(message)) {
        return false;
      }
    }
    message.assign(1, kSpeak);
    const float rate = utterance.rate();
    const float pitch = utterance.pitchMultiplier();
    message.append(reinterpret_cast<const char*>(&rate), sizeof rate);
    message.append(reinterpret_cast<const char*>(&pitch), sizeof pitch);
    message.append(voice, 0, kMaxMessage - message.size());
    return child_->send(message);
  }

  const char* role_;
  const EngineFacts facts_;
  std::unique_ptr<ChildProcess> child_;
  std::vector<char> buffer_;
  std::vector<std::int16_t> samples_;
};

// The child's side. Ends the child when this process has gone.
void sendOrEnd(int channel, std::string_view message) {
  if (send(channel, message.data(), message.size(), MSG_NOSIGNAL) < 0) {
    _exit(0);
  }
}

std::size_t receiveOrEnd(int channel, std::vector<char>& buffer) {
  const ssize_t got = recv(channel, buffer.data(), buffer.size(), 0);
  if (got <= 0) {
    _exit(0);
  }
  return static_cast<std::size_t>(got);
}

[[noreturn]] void serve(int channel, synthesis::SpeechEngine& engine) {
  sendOrEnd(channel, EngineFacts{engine.name(), engine.sampleRate(), engine.voices()}.hello());
  std::vector<char> message(kMaxMessage);
  std::vector<char> answer(1);
  std::string audio;
  std::string text;
  const synthesis::AudioSink sink = [&](const std::int16_t* samples, std::size_t count) {
    do {
      const std::size_t piece = std::min(count, kMaxSamples);
      audio.assign(1, kAudio);
      audio.append(reinterpret_cast<const char*>(samples), piece * sizeof(std::int16_t));
      sendOrEnd(channel, audio);
      receiveOrEnd(channel, answer);
      if (answer[0] != kGoOn) {
        return false;
      }
      samples += piece;
      count -= piece;
    } while (count > 0);
    return true;
  };
  for (;;) {
    const std::size_t got = receiveOrEnd(channel, message);
    if (message[0] == kText) {
      text.append(message.data() + 1, got - 1);
      continue;
    }
    float rate = 0;
    float pitch = 0;
    if (message[0] != kSpeak || got < 1 + sizeof rate + sizeof pitch) {
      _exit(1);
    }
    std::memcpy(&rate, message.data() + 1, sizeof rate);
    std::memcpy(&pitch, message.data() + 1 + sizeof rate, sizeof pitch);
    const std::size_t voiceAt = 1 + sizeof rate + sizeof pitch;
    SpeechUtterance utterance(std::move(text));
    text.clear();
    utterance.setRate(rate);
    utterance.setPitchMultiplier(pitch);
    const std::string voice(message.data() + voiceAt, got - voiceAt);
    // What the engine says while it loads the voice comes before this
    // message, so its parent knows it for no fault of the text.
    engine.loadVoice(voice);
    sendOrEnd(channel, std::string_view(&kVoiceLoaded, 1));
    const bool spoken = engine.synthesize(utterance, voice, sink);
    sendOrEnd(channel, std::string_view(spoken ? &kSpoken : &kFailed, 1));
  }
}

}  // namespace

std::vector<std::unique_ptr<synthesis::SpeechEngine>> enginesInChildProcesses(
    const std::vector<EngineKind>& kinds) {
  std::vector<std::unique_ptr<ChildProcess>> children;
  children.reserve(kinds.size());
  for (const EngineKind& kind : kinds) {
    children.push_back(ChildProcess::start(kind.role));
  }
  std::vector<std::unique_ptr<synthesis::SpeechEngine>> engines;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (std::optional<StartedChild> started = awaitHello(std::move(children[i]))) {
      engines.push_back(std::make_unique<EngineInChild>(kinds[i].role, std::move(*started)));
    }
  }
  return engines;
}

void serveEngineIfChild(int argc, char** argv, const std::vector<EngineKind>& kinds) {
  for (const EngineKind& kind : kinds) {
    const int channel = channelIfStartedAs(argc, argv, kind.role);
    if (channel < 0) {
      continue;
    }
    try {
      if (std::unique_ptr<synthesis::SpeechEngine> engine = kind.make()) {
        serve(channel, *engine);
      }
      _exit(0);
    } catch (...) {
    }
    _exit(1);
  }
}

}  // namespace platform::isolation
