// Threads: startEnginesInChildProcesses runs on the synthesis driver's
// engine starter; every call of a stand-in but voices runs on the driver's
// worker, and voices reads only what was fixed when the stand-in was made.
// Each child process has a single thread.
#include "platform/linux/isolated_engines.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/child_process.h"
#include "platform/linux/child_side.h"

namespace platform::isolation {

namespace {

// An engine's messages.
enum class EngineMessage : std::uint8_t {
  // From the child, first: what it serves. Its name (a text), its sample
  // rate, 1 or 0 for whether a tag it has no voice for gets the voice of its
  // language alone, the number of voices, and each voice's tag and name
  // (texts).
  hello = 1,
  // To the child: the text in parts (each a text), as many as it takes;
  // then how to speak it: its rate and pitch (floats) and the voice (a
  // text).
  text,
  speak,
  // From the child: the voice is loaded, so that what the engine says while
  // loading it is no fault of the text. Then the audio in parts (samples),
  // each answered with goOn, or stop once the audio can go nowhere; and
  // last the end of the text: spoken, whole or stopped, or failed.
  voiceLoaded,
  audio,
  goOn,
  stop,
  spoken,
  failed,
};

// An engine loads its voice and data in well under a second of CPU.
constexpr Patience kLoading{std::chrono::seconds(20), std::chrono::seconds(20)};
// Each part of audio, and the end of the text, comes within this much of the
// engine's work: the slowest sentence an engine is given takes a fraction of
// it.
constexpr Patience kSpeaking{std::chrono::seconds(5), std::chrono::seconds(10)};

// What a child says of its engine, and the stand-in repeats.
struct EngineFacts {
  std::string name;
  std::uint32_t sampleRate = 0;
  synthesis::VoiceTable voices;

  [[nodiscard]] Message hello() const {
    Message out(EngineMessage::hello);
    out.text(name).u32(sampleRate).u32(voices.byLanguageAlone ? 1 : 0);
    out.u32(static_cast<std::uint32_t>(voices.byTag.size()));
    for (const auto& [tag, voice] : voices.byTag) {
      out.text(tag).text(voice);
    }
    return out;
  }

  static std::optional<EngineFacts> fromHello(MessageReader& message) {
    if (!message.is(EngineMessage::hello)) {
      return std::nullopt;
    }
    EngineFacts facts;
    facts.name = message.text();
    facts.sampleRate = message.u32();
    facts.voices.byLanguageAlone = message.u32() != 0;
    const std::uint32_t count = message.u32();
    for (std::uint32_t i = 0; i < count && message.ok(); ++i) {
      std::string tag = message.text();
      facts.voices.byTag.emplace(std::move(tag), message.text());
    }
    if (!message.ok() || facts.sampleRate == 0) {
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
  std::optional<MessageReader> hello = child->receive(kLoading);
  if (!hello) {
    return std::nullopt;
  }
  std::optional<EngineFacts> facts = EngineFacts::fromHello(*hello);
  if (!facts) {
    return std::nullopt;
  }
  return StartedChild{std::move(child), std::move(*facts)};
}

class EngineInChild final : public synthesis::SpeechEngine {
 public:
  EngineInChild(const char* role, StartedChild started)
      : role_(role), facts_(std::move(started.facts)), child_(std::move(started.child)) {}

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
      std::optional<MessageReader> message = child_->receive(kSpeaking);
      if (!message) {
        return false;
      }
      if (message->is(EngineMessage::audio)) {
        message->samples(samples_);
        if (!message->ok()) {
          child_->end();
          return false;
        }
        refused = refused || !sink(samples_.data(), samples_.size());
        if (!child_->send(Message(refused ? EngineMessage::stop : EngineMessage::goOn))) {
          return false;
        }
      } else if (message->is(EngineMessage::spoken)) {
        return true;
      } else if (message->is(EngineMessage::failed)) {
        return false;
      } else if (!message->is(EngineMessage::voiceLoaded)) {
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
    std::string_view text = utterance.text();
    while (!text.empty()) {
      Message part(EngineMessage::text);
      const std::size_t size = std::min(text.size(), part.textThatFits());
      if (!child_->send(part.text(text.substr(0, size)))) {
        return false;
      }
      text.remove_prefix(size);
    }
    Message speak(EngineMessage::speak);
    speak.f32(utterance.rate()).f32(utterance.pitchMultiplier());
    return child_->send(speak.text(std::string_view(voice).substr(0, speak.textThatFits())));
  }

  const char* role_;
  const EngineFacts facts_;
  std::unique_ptr<ChildProcess> child_;
  std::vector<std::int16_t> samples_;
};

// The child's side: a text, part by part, and then its speaking.
class EngineService {
 public:
  explicit EngineService(const EngineKind& kind) : kind_(kind) {}

  bool begin(ChildSide& parent) {
    engine_ = kind_.make();
    if (!engine_) {
      return false;
    }
    parent.send(EngineFacts{engine_->name(), engine_->sampleRate(), engine_->voices()}.hello());
    return true;
  }

  bool answer(MessageReader& message, ChildSide& parent) {
    if (message.is(EngineMessage::text)) {
      text_ += message.text();
      return message.ok();
    }
    if (!message.is(EngineMessage::speak)) {
      return false;
    }
    SpeechUtterance utterance(std::move(text_));
    text_.clear();
    utterance.setRate(message.f32());
    utterance.setPitchMultiplier(message.f32());
    const std::string voice = message.text();
    if (!message.ok()) {
      return false;
    }
    // What the engine says while it loads the voice comes before this
    // message, so its parent knows it for no fault of the text.
    engine_->loadVoice(voice);
    parent.send(Message(EngineMessage::voiceLoaded));
    const synthesis::AudioSink sink = [&parent](const std::int16_t* samples, std::size_t count) {
      do {
        Message audio(EngineMessage::audio);
        const std::size_t part = std::min(count, audio.samplesThatFit());
        parent.send(audio.samples(samples, part));
        if (!parent.receive().is(EngineMessage::goOn)) {
          return false;
        }
        samples += part;
        count -= part;
      } while (count > 0);
      return true;
    };
    const bool spoken = engine_->synthesize(utterance, voice, sink);
    parent.send(Message(spoken ? EngineMessage::spoken : EngineMessage::failed));
    return true;
  }

 private:
  const EngineKind& kind_;
  std::unique_ptr<synthesis::SpeechEngine> engine_;
  std::string text_;
};

}  // namespace

void startEnginesInChildProcesses(
    const std::vector<EngineKind>& kinds,
    const std::function<void(std::unique_ptr<synthesis::SpeechEngine>)>& publish) {
  if (!ChildProcess::canStart()) {
    for (const EngineKind& kind : kinds) {
      publish(kind.make());
    }
    return;
  }
  std::vector<std::unique_ptr<ChildProcess>> children;
  children.reserve(kinds.size());
  for (const EngineKind& kind : kinds) {
    children.push_back(ChildProcess::start(kind.role));
  }
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    std::optional<StartedChild> started = awaitHello(std::move(children[i]));
    publish(started ? std::make_unique<EngineInChild>(kinds[i].role, std::move(*started))
                    : nullptr);
  }
}

void serveEngineIfChild(int argc, char** argv, const std::vector<EngineKind>& kinds) {
  for (const EngineKind& kind : kinds) {
    EngineService service(kind);
    serveIfStartedAs(
        argc, argv,
        Service{kind.role, [&service](ChildSide& parent) { return service.begin(parent); },
                [&service](MessageReader& message, ChildSide& parent) {
                  return service.answer(message, parent);
                }});
  }
}

}  // namespace platform::isolation
