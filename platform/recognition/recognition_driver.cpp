// The engine-neutral recognition driver: the recognizer, which loads its
// model in the background, and the task, whose thread runs the request's
// audio through the feed of the decoder's shape (speech_feed.h) and the
// phrase rules (phrase_rules.h) and delivers the results.
//
// Threads:
// - main queue: recognizers, requests and tasks are made, cancelled and
//   released there.
// - loading thread: one per recognizer, detached. It loads the model and
//   puts the decoder in SharedDecoder::slot, under SharedDecoder::lock.
// - capture thread: the request's (recognition_request.h).
// - recognition thread: one per task, detached. It borrows the decoder from
//   the shared decoder under the lock, uses it with no lock held, and gives it back
//   when it ends; a second task waits for it meanwhile. It owns its
//   SpeechFeed and PhraseRules, and delivers every result. It waits for
//   news from its request (recognition_request.h), which audio, a finalized
//   transcript and cancel bring. cancel only sets Delivery::cancelled_, an
//   atomic, wakes the thread through the request and never waits for it,
//   so the thread may outlive its task, its request and its recognizer:
//   whatever it touches it holds through shared pointers. Where no thread
//   can be had for a load or a task, the load fails at once and the task's
//   failure reaches its handler through the main queue.
#include "platform/recognition/recognition_driver.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/utf8.h"
#include "platform/clock.h"
#include "platform/queues.h"
#include "platform/recognition/phrase_rules.h"
#include "platform/recognition/recognition_request.h"
#include "platform/recognition/speech_feed.h"

namespace platform::recognition {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kReadSamples = 4096;
// A thread with nothing to decode wakes when its request has news, and looks
// at the time after this long at the latest, for the partials that wait to
// be shown.
constexpr std::chrono::milliseconds kIdleWait{20};

constexpr const char* kModelNotLoaded = "The speech model could not be loaded";
constexpr const char* kCouldNotStart = "Speech recognition could not start";
constexpr const char* kAudioInputLost = "Audio input was lost: ";

// The task's handler, shared by the task and its thread.
class Delivery {
 public:
  explicit Delivery(SpeechResultHandler handler) : handler_(std::move(handler)) {}

  void cancel() { cancelled_.store(true); }
  [[nodiscard]] bool cancelled() const { return cancelled_.load(); }

  // Starts no delivery once cancel has run. A delivery already under way is
  // not waited for: the host may have stopped reading, and the handler may be
  // blocked writing to it for good.
  void deliver(const SpeechRecognitionResult* result, const SpeechRecognitionError* error) {
    if (cancelled_.load() || !handler_) {
      return;
    }
    // Nothing may unwind out of the recognition thread.
    try {
      handler_(result, error);
    } catch (...) {
    }
  }

 private:
  const SpeechResultHandler handler_;
  std::atomic<bool> cancelled_{false};
};

// A recognizer's decoder, loaded once from its model in the background. It
// serves one task at a time, which takes it out of the slot and puts it back.
struct SharedDecoder {
  explicit SharedDecoder(std::unique_ptr<transcripts::TranscriptFormatter> writer)
      : formatter(std::move(writer)) {}

  // Never changes; used on recognition threads.
  const std::unique_ptr<const transcripts::TranscriptFormatter> formatter;

  base::Mutex lock;
  std::condition_variable_any changed;
  bool loading VL_GUARDED_BY(lock) = true;
  bool taken VL_GUARDED_BY(lock) = false;
  // No decoder once loading has failed, or the decoder has gone.
  DecoderSlot slot VL_GUARDED_BY(lock);

  // Waits for the load and for any task before this one, then borrows the
  // decoder; nothing when the task is cancelled first.
  std::optional<DecoderSlot> borrow(const Delivery& delivery) {
    base::Locked hold(lock);
    while (loading || taken) {
      if (delivery.cancelled()) {
        return std::nullopt;
      }
      changed.wait_for(lock, kIdleWait);
    }
    taken = true;
    return std::move(slot);
  }

  void giveBack(DecoderSlot decoder) {
    {
      base::Locked hold(lock);
      slot = std::move(decoder);
      taken = false;
    }
    changed.notify_all();
  }
};

// One task's recognition, run on its own thread from start to end.
class Recognition final : public SpeechListener {
 public:
  Recognition(std::shared_ptr<SharedDecoder> shared, std::shared_ptr<Request> request,
              std::shared_ptr<Delivery> delivery)
      : shared_(std::move(shared)),
        request_(std::move(request)),
        delivery_(std::move(delivery)),
        rules_(*shared_->formatter) {}

  void run() {
    // The request keeps what capture delivers meanwhile, so speech that
    // began with the process is decoded once the model is there.
    std::optional<DecoderSlot> slot = shared_->borrow(*delivery_);
    if (slot) {
      try {
        recognize(*slot);
      } catch (...) {
      }
      shared_->giveBack(std::move(*slot));
    }
    if (request_) {
      request_->stopHearing();
    }
  }

  void speechBegan(double /*atSec*/) override { rules_.speechBegan(); }
  // An engine's words enter the process here. A model's dictionary in
  // another encoding (Latin-1, say) would make every transcript a line the
  // writer cannot send: its bytes that are not UTF-8 become U+FFFD.
  void heard(const std::string& words) override {
    hearFromHost();
    deliver(rules_.heard(base::repairUtf8(words), monotonicNow()));
  }
  void heardAtPause(const std::string& words) override {
    hearFromHost();
    deliver(rules_.heardAtPause(base::repairUtf8(words), monotonicNow()));
  }
  void speechEnded(const std::string& words, double /*atSec*/) override {
    hearFromHost();
    deliver(rules_.speechEnded(base::repairUtf8(words), monotonicNow()));
  }
  void tick() override {
    hearFromHost();
    deliver(rules_.tick(monotonicNow()));
  }
  [[nodiscard]] bool mayGoOn() const override { return !delivery_->cancelled(); }

 private:
  void recognize(DecoderSlot& slot) {
    if (slot.decoder.empty() || !request_) {
      deliverError(kRecognitionFailedErrorCode, kModelNotLoaded);
      return;
    }
    const std::unique_ptr<SpeechFeed> made = feedFor(slot, *this);
    SpeechFeed& feed = *made;
    if (!feed.start()) {
      deliverError(kRecognitionFailedErrorCode, kCouldNotStart);
      return;
    }
    std::vector<std::int16_t> input(kReadSamples);
    while (!delivery_->cancelled()) {
      const std::uint64_t seen = request_->news();
      if (slot.lost()) {
        // The engine has gone down on its model: as far as anyone can tell
        // from here, the model did not load after all, and the next task
        // hears the same.
        slot = DecoderSlot{};
        deliverError(kRecognitionFailedErrorCode, kModelNotLoaded);
        return;
      }
      if (request_->inputLost()) {
        feed.endAudio();
        deliverError(kAudioInputLostErrorCode, kAudioInputLost + request_->inputLostDescription());
        return;
      }
      // Read before the ring, so audio appended before endAudio is decoded,
      // and every buffer appended before readAt is in the ring.
      const bool ended = request_->audioEnded();
      const platform::WallTime readAt = platform::wallClockNow();
      const std::uint64_t appended = request_->appendedCount();
      const std::size_t count = request_->ring().read(input.data(), input.size());
      if (count > 0) {
        feed.add(input.data(), count, request_->sampleRate(), request_->reportsPartials());
        if (count == input.size() || ended) {
          // More may wait in the ring; the end comes once it is empty.
          continue;
        }
      } else if (ended) {
        feed.endAudio();
        hearFromHost();
        deliver(rules_.audioEnded());
        return;
      }
      // This read left the ring empty, which on a busy machine may never
      // be seen by a read of its own: all that was appended before readAt
      // is heard.
      feed.caughtUp();
      request_->heard(appended, readAt);
      tick();
      request_->waitForNews(seen, kIdleWait);
    }
  }

  // What the host finalized since it last said.
  void hearFromHost() {
    for (const std::string& text : request_->takeFinalizedTranscripts()) {
      deliver(rules_.finalized(text, monotonicNow()));
    }
  }

  void deliverError(long code, std::string description) {
    const SpeechRecognitionError error{code, std::move(description)};
    delivery_->deliver(nullptr, &error);
  }

  void deliver(const std::optional<PhraseResult>& phrase) {
    if (!phrase) {
      return;
    }
    const SpeechRecognitionResult result{phrase->text, phrase->isFinal};
    delivery_->deliver(&result, nullptr);
  }

  const std::shared_ptr<SharedDecoder> shared_;
  const std::shared_ptr<Request> request_;
  const std::shared_ptr<Delivery> delivery_;
  PhraseRules rules_;
};

class Task final : public SpeechRecognitionTask {
 public:
  Task(std::shared_ptr<Delivery> delivery, std::shared_ptr<Request> request)
      : delivery_(std::move(delivery)), request_(std::move(request)) {}
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() override { cancel(); }

  void cancel() override {
    delivery_->cancel();
    if (request_) {
      request_->wake();
    }
  }

 private:
  const std::shared_ptr<Delivery> delivery_;
  // Null for a request made elsewhere, which the thread does not wait on.
  const std::shared_ptr<Request> request_;
};

class Recognizer final : public SpeechRecognizer {
 public:
  // Loading takes most of a second, so it happens on a thread of its own and
  // nothing waits for it: not "ready", and not stop, which may come while it
  // runs and leaves it to end in the background.
  Recognizer(std::unique_ptr<SpeechModel> model,
             std::unique_ptr<transcripts::TranscriptFormatter> formatter)
      : shared_(std::make_shared<SharedDecoder>(std::move(formatter))) {
    const auto load = [loaded = shared_, found = std::shared_ptr<SpeechModel>(std::move(model))] {
      LoadedDecoder decoder;
      try {
        decoder = found->load();
      } catch (...) {
      }
      {
        base::Locked hold(loaded->lock);
        loaded->slot.decoder = std::move(decoder);
        loaded->loading = false;
      }
      loaded->changed.notify_all();
    };
    try {
      std::thread(load).detach();
    } catch (...) {
      // No thread to load on: the model is not loaded, which the task says.
      {
        base::Locked hold(shared_->lock);
        shared_->loading = false;
      }
      shared_->changed.notify_all();
    }
  }

  // The model is there; whether it loads is told to the task's handler.
  bool isAvailable() override { return true; }

  std::unique_ptr<SpeechRecognitionTask> recognitionTask(
      std::shared_ptr<SpeechAudioBufferRecognitionRequest> request,
      SpeechResultHandler handler) override {
    auto delivery = std::make_shared<Delivery>(std::move(handler));
    // A request made elsewhere cannot be served; the thread reports that.
    auto ours = std::dynamic_pointer_cast<Request>(request);
    auto recognition = std::make_shared<Recognition>(shared_, ours, delivery);
    try {
      std::thread([recognition] { recognition->run(); }).detach();
    } catch (...) {
      // No thread to recognize on: the task could not start, which its
      // handler hears from the main queue, after whatever its caller does
      // next.
      postToMainQueue([delivery] {
        const SpeechRecognitionError error{kRecognitionFailedErrorCode, kCouldNotStart};
        delivery->deliver(nullptr, &error);
      });
    }
    return std::make_unique<Task>(std::move(delivery), std::move(ours));
  }

 private:
  const std::shared_ptr<SharedDecoder> shared_;
};

}  // namespace

std::shared_ptr<SpeechAudioBufferRecognitionRequest> makeRequest() {
  return std::make_shared<Request>();
}

std::unique_ptr<SpeechRecognizer> makeRecognizer(
    std::unique_ptr<SpeechModel> model,
    std::unique_ptr<transcripts::TranscriptFormatter> formatter) {
  return std::make_unique<Recognizer>(std::move(model), std::move(formatter));
}

}  // namespace platform::recognition
