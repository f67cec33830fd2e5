// Threads: startEnginesInChildProcesses runs on the synthesis driver's
// engine starter, and starts each engine but the first on a thread of its
// own, which makes that engine's stand-in and ends. Every call of a
// stand-in but voices and cut runs on the driver's worker; voices reads
// only what was fixed when the stand-in was made, and cut, from the thread
// that stops speech, only writes to the stand-in's eventfd. Each child
// process has a single thread.
#include "platform/linux/isolation/isolated_engines.h"

#include <sys/eventfd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/linux/isolation/child_process.h"
#include "platform/linux/isolation/child_side.h"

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

// A child told to stop in the middle of a text has stopped within this
// much, as a rule: it finishes the piece of audio it was making. One that
// takes longer is ended, and a fresh child loads in its place.
constexpr Patience kStopping{std::chrono::seconds(2), std::chrono::seconds(2)};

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

// The child's hello, within `patience` or until `cut` is readable. Nothing
// when none came: the child is ended then, unless the wait was cut.
std::optional<EngineFacts> awaitHello(ChildProcess& child, Patience patience, int cut = -1) {
  std::optional<MessageReader> hello = child.receive(patience, cut);
  if (!hello) {
    return std::nullopt;
  }
  std::optional<EngineFacts> facts = EngineFacts::fromHello(*hello);
  if (!facts) {
    child.end();
  }
  return facts;
}

// A stand-in for an engine in a child, which keeps a second child started,
// loading beside it. A child that hangs, goes, or is cut off before it had
// the whole text, is ended, and the second takes its place at once, while
// a new second one starts. A child cut off while it speaks is told to stop
// instead, and the two trade places: it becomes the second, which has
// stopped by the time it is needed, as a rule, and then needs no loading;
// one that has not is ended then, and a fresh child takes its place.
class EngineInChild final : public synthesis::SpeechEngine {
 public:
  EngineInChild(const EngineKind& kind, Patience loading, std::unique_ptr<ChildProcess> child,
                EngineFacts facts)
      : role_(kind.role),
        loading_(loading),
        speaking_(kind.speaking),
        facts_(std::move(facts)),
        child_(std::move(child)),
        spare_(ChildProcess::start(kind.role)),
        cut_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  [[nodiscard]] std::string name() const override { return facts_.name; }
  [[nodiscard]] std::uint32_t sampleRate() const override { return facts_.sampleRate; }
  [[nodiscard]] const synthesis::VoiceTable& voices() const override { return facts_.voices; }

  void cut() override {
    if (cut_) {
      eventfd_write(cut_.get(), 1);
    }
  }
  void uncut() override {
    eventfd_t cuts = 0;
    if (cut_) {
      eventfd_read(cut_.get(), &cuts);
    }
  }

  bool synthesize(const SpeechUtterance& utterance, const std::string& voice,
                  const synthesis::AudioSink& sink) override {
    if (!ready()) {
      return false;
    }
    Outcome outcome = speak(utterance, voice, sink);
    if (outcome == Outcome::untaken) {
      // The child went before it answered anything of the text (killed
      // between texts, say): the next child speaks it, once. A text that
      // ends every child as it loads its voice costs two.
      replace();
      outcome = ready() ? speak(utterance, voice, sink) : Outcome::midway;
    }
    if (outcome == Outcome::cutOff || outcome == Outcome::stopping) {
      tradePlaces(outcome == Outcome::cutOff);
    } else if (outcome == Outcome::midway || outcome == Outcome::untaken) {
      replace();
    }
    return outcome == Outcome::spoken;
  }

 private:
  // How a text went in the child: to its end, spoken or failed, with the
  // child ready for the next; cut off while it spoke, with the child still
  // there, before it was told to stop or after (stopping); or not, and the
  // child is no longer of use, having gone before it took the text
  // (untaken) or after.
  enum class Outcome { spoken, failed, cutOff, stopping, untaken, midway };
  // What a child owes before it can take a text: its hello, once started;
  // the end of the text it was cut off in; or nothing.
  enum class Owes { hello, end, nothing };

  Outcome speak(const SpeechUtterance& utterance, const std::string& voice,
                const synthesis::AudioSink& sink) {
    if (!handOver(utterance, voice)) {
      return child_->wentAway() ? Outcome::untaken : Outcome::midway;
    }
    bool refused = false;
    bool toldToStop = false;
    // A wait that fails with the child still there was cut off; what the
    // child sent last then waits for an answer, or will, unless it was told
    // to stop already.
    const auto failed = [this, &toldToStop](bool answered) {
      if (!child_->ended()) {
        return toldToStop ? Outcome::stopping : Outcome::cutOff;
      }
      // Gone before it said a word of this text: most likely before it read
      // it.
      return !answered && child_->wentAway() ? Outcome::untaken : Outcome::midway;
    };
    for (bool answered = false;; answered = true) {
      std::optional<MessageReader> message = child_->receive(speaking_, cut_.get());
      if (!message) {
        return failed(answered);
      }
      if (message->is(EngineMessage::audio)) {
        message->samples(samples_);
        if (!message->ok()) {
          return Outcome::midway;
        }
        refused = refused || !sink(samples_.data(), samples_.size());
        if (!child_->send(Message(refused ? EngineMessage::stop : EngineMessage::goOn), speaking_,
                          cut_.get())) {
          return failed(true);
        }
        toldToStop = refused;
      } else if (message->is(EngineMessage::spoken)) {
        return Outcome::spoken;
      } else if (message->is(EngineMessage::failed)) {
        return Outcome::failed;
      } else if (!message->is(EngineMessage::voiceLoaded)) {
        return Outcome::midway;
      }
    }
  }

  // A child that has said hello, serving the very engine the first one
  // did, and owes nothing; false when there is none, or when a cut came
  // first.
  bool ready() {
    if (!child_ || child_->ended()) {
      replace();
    }
    // Each child in turn that has not stopped yet is ended; a fresh one
    // comes last.
    while (child_ && owes_ == Owes::end && !stoppedSpeaking()) {
      replace();
    }
    if (!child_) {
      return false;
    }
    if (owes_ == Owes::nothing) {
      return true;
    }
    std::optional<EngineFacts> fresh = awaitHello(*child_, loading_, cut_.get());
    if (!fresh) {
      return false;
    }
    if (fresh->name != facts_.name || fresh->sampleRate != facts_.sampleRate) {
      child_->end();
      return false;
    }
    owes_ = Owes::nothing;
    return true;
  }

  // Whether the child has said the end of the text it was cut off in, by
  // now or within kStopping: what it sent of that text's audio before goes
  // unanswered, since the stop answered it. One that has not is ended.
  bool stoppedSpeaking() {
    for (;;) {
      std::optional<MessageReader> message = child_->receive(kStopping);
      if (!message) {
        return false;
      }
      if (message->is(EngineMessage::spoken) || message->is(EngineMessage::failed)) {
        owes_ = Owes::nothing;
        return true;
      }
      if (!message->is(EngineMessage::audio) && !message->is(EngineMessage::voiceLoaded)) {
        child_->end();
        return false;
      }
    }
  }

  // Ends the child, if it is still there, and puts the second one in its
  // place, starting another.
  void replace() {
    if (child_) {
      child_->end();
    }
    child_ = std::move(spare_);
    owes_ = spareOwes_;
    if (!child_ || child_->ended()) {
      child_ = ChildProcess::start(role_);
      owes_ = Owes::hello;
    }
    spare_ = ChildProcess::start(role_);
    spareOwes_ = Owes::hello;
  }

  // Tells the child that was cut off to stop, unless it was told already,
  // and makes it the second, the second taking its place; a child that
  // cannot be told is ended.
  void tradePlaces(bool tell) {
    if (tell && !child_->send(Message(EngineMessage::stop), speaking_)) {
      replace();
      return;
    }
    std::swap(child_, spare_);
    owes_ = spareOwes_;
    spareOwes_ = Owes::end;
    if (!child_ || child_->ended()) {
      replace();
    }
  }

  bool handOver(const SpeechUtterance& utterance, const std::string& voice) {
    std::string_view text = utterance.text();
    while (!text.empty()) {
      Message part(EngineMessage::text);
      const std::size_t size = std::min(text.size(), part.textThatFits());
      if (!child_->send(part.text(text.substr(0, size)), speaking_, cut_.get())) {
        return false;
      }
      text.remove_prefix(size);
    }
    Message speak(EngineMessage::speak);
    speak.f32(utterance.rate()).f32(utterance.pitchMultiplier());
    return child_->send(speak.text(std::string_view(voice).substr(0, speak.textThatFits())),
                        speaking_, cut_.get());
  }

  const char* role_;
  const Patience loading_;
  const Patience speaking_;
  const EngineFacts facts_;
  // The child that speaks, and the one that takes its place, each with what
  // it owes.
  std::unique_ptr<ChildProcess> child_;
  Owes owes_ = Owes::nothing;
  std::unique_ptr<ChildProcess> spare_;
  Owes spareOwes_ = Owes::hello;
  // Readable once the utterance being spoken is cut off.
  UniqueFd cut_;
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

void startEnginesInChildProcesses(const std::vector<EngineKind>& kinds,
                                  const synthesis::Publish& publish, Patience loading) {
  if (!ChildProcess::canStart()) {
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      publish(i, kinds[i].inThisProcessToo ? kinds[i].make() : nullptr);
    }
    return;
  }
  const auto startOne = [&](std::size_t i) {
    std::unique_ptr<ChildProcess> child = ChildProcess::start(kinds[i].role);
    std::optional<EngineFacts> facts =
        child ? awaitHello(*child, loading) : std::optional<EngineFacts>();
    publish(i, facts ? std::make_unique<EngineInChild>(kinds[i], loading, std::move(child),
                                                       std::move(*facts))
                     : nullptr);
  };
  // Side by side, each on a thread of its own, but the first, which starts
  // on this one; without a thread to spare, one after the other.
  std::vector<std::thread> others;
  for (std::size_t i = 1; i < kinds.size(); ++i) {
    try {
      others.emplace_back(startOne, i);
    } catch (...) {
      startOne(i);
    }
  }
  if (!kinds.empty()) {
    startOne(0);
  }
  for (std::thread& other : others) {
    other.join();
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
