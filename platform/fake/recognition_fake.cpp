// The fake speech recognition service: authorization, recognizers, requests
// and tasks, scripted through fake_speech.h.
//
// Threads: any thread may call in. The process code calls the factories and
// the recognizer on its main queue, appends on the capture thread, and tests
// deliver results from threads of their own. All state below sits under
// speechLock(), the one lock of the speech and capture fakes; a result handler
// runs, and a fake object is destroyed, with that lock free.
#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "platform/fake/fake_platform.h"
#include "platform/fake/fake_speech.h"
#include "platform/speech_recognition.h"

namespace platform::fake::detail {

// Allocated once and not deleted, so detached delivery threads and late destructors can still take
// it at process exit.
base::Mutex& speechLock() {
  static base::Mutex* const lock = new base::Mutex;
  return *lock;
}

}  // namespace platform::fake::detail

namespace platform {
namespace {

using platform::fake::detail::speechLock;

class FakeTask;

// What a recognizer shares with the tasks it made, to check that it outlives them.
struct RecognizerShared {
  int liveTasks = 0;  // under speechLock()
};

// The member initializers are the state after resetSpeech, apart from the generation, which
// carries on from its previous value.
struct RecognitionState {
  int authorizationStatus = static_cast<int>(platform::SpeechAuthorizationStatus::authorized);
  std::set<std::string> absentLocales;
  std::set<std::string> unavailableLocales;
  // Objects made before the latest resetSpeech carry an older generation and
  // are no longer counted or delivered to.
  std::uint64_t generation = 1;
  // The id the next request will get, so the latest request has this value minus one.
  std::size_t nextRequest = 0;
  std::size_t tasksCreated = 0;
  // The locale of every recognizer asked for.
  std::vector<std::string> recognizerLocales;
  // The latest task that is neither cancelled nor destroyed.
  FakeTask* currentTask = nullptr;
  // Used once: the next recognitionTask call takes it and leaves it empty.
  std::optional<platform::fake::RecognitionDelivery> onTaskStart;
  std::vector<platform::fake::AppendedBuffer> appended;
  // The latest request's.
  platform::fake::RequestSettings settings;
  std::vector<std::string> finalizedTranscripts;
  platform::fake::LiveSpeechObjects live;
};

// The reference may be used only while speechLock() is held; resetSpeech assigns over the whole
// object.
RecognitionState& state() VL_REQUIRES(speechLock()) {
  static auto* const instance = new RecognitionState;
  return *instance;
}

class FakeRequest : public platform::SpeechAudioBufferRecognitionRequest {
 public:
  FakeRequest(std::size_t id, std::uint64_t generation) : id_(id), generation_(generation) {}

  // Without the generation check, a request made before resetSpeech would take the fresh live
  // count from 0 to -1 when destroyed.
  ~FakeRequest() override {
    platform::fake::record("~Request");
    base::Locked hold(speechLock());
    if (generation_ == state().generation) {
      --state().live.requests;
    }
  }

  // A copy would lower the live count a second time on destruction, though only the factory raises
  // it.
  FakeRequest(const FakeRequest&) = delete;
  FakeRequest& operator=(const FakeRequest&) = delete;

  void setShouldReportPartialResults(bool report) override {
    base::Locked hold(speechLock());
    if (isLatest()) {
      state().settings.reportsPartialResults = report;
    }
  }

  void setTaskHint(platform::SpeechTaskHint hint) override {
    base::Locked hold(speechLock());
    if (isLatest()) {
      state().settings.taskHint = hint;
    }
  }

  // Copies the samples before taking the lock, so the stored entry does not depend on the caller's
  // buffer. Only channel 0 is kept: a stereo buffer of 480 frames stores 480 floats and a
  // channelCount of 2. A request from before resetSpeech still adds to the call log, but its
  // buffer is not stored.
  void appendAudioPCMBuffer(const platform::AudioPCMBuffer& buffer) override {
    const bool hasFloat = buffer.floatChannelData != nullptr;
    platform::fake::record(
        "Request.appendAudioPCMBuffer(frames=" + std::to_string(buffer.frameLength) +
        ", channels=" + std::to_string(buffer.channelCount) + (hasFloat ? "" : ", no float data") +
        ")");
    platform::fake::AppendedBuffer appended;
    appended.request = id_;
    appended.frameLength = buffer.frameLength;
    appended.channelCount = buffer.channelCount;
    appended.hasFloatData = hasFloat;
    if (hasFloat && buffer.frameLength > 0) {
      const float* channel0 = buffer.floatChannelData[0];
      appended.channel0.assign(channel0, channel0 + buffer.frameLength);
    }
    base::Locked hold(speechLock());
    if (generation_ == state().generation) {
      state().appended.push_back(std::move(appended));
    }
  }

  void endAudio() override { platform::fake::record("Request.endAudio"); }

  // Kept in its own list and not in the call log, so tests read it through finalizedTranscripts().
  void transcriptFinalized(const std::string& text) override {
    base::Locked hold(speechLock());
    if (generation_ == state().generation) {
      state().finalizedTranscripts.push_back(text);
    }
  }

 private:
  // With requests 0 and 1 made, nextRequest is 2 and only request 1 passes. The generation is
  // needed too, since ids restart at 0 after resetSpeech and an old request 0 would otherwise
  // match a new one.
  [[nodiscard]] bool isLatest() const VL_REQUIRES(speechLock()) {
    return generation_ == state().generation && id_ + 1 == state().nextRequest;
  }

  const std::size_t id_;
  const std::uint64_t generation_;
};

// Owns its request and shares its handler. The state refers to the current task by raw pointer
// only, so cancel() and the destructor must both clear that pointer.
class FakeTask : public platform::SpeechRecognitionTask {
 public:
  FakeTask(std::shared_ptr<platform::SpeechAudioBufferRecognitionRequest> request,
           std::shared_ptr<const SpeechResultHandler> handler,
           std::shared_ptr<RecognizerShared> recognizer, std::uint64_t generation)
      : request_(std::move(request)),
        handler_(std::move(handler)),
        recognizer_(std::move(recognizer)),
        generation_(generation) {}

  // The request goes when the task goes, after the lock is free again.
  ~FakeTask() override {
    platform::fake::record("~Task");
    base::Locked hold(speechLock());
    // A pointer left behind here would let deliverRecognition use a destroyed task. The comparison
    // keeps an older task's end from clearing a newer one.
    if (state().currentTask == this) {
      state().currentTask = nullptr;
    }
    // Not tied to the generation: this count belongs to the recognizer, which raised it for this
    // same task, and resetSpeech does not touch it.
    --recognizer_->liveTasks;
    if (generation_ == state().generation) {
      --state().live.tasks;
    }
  }

  FakeTask(const FakeTask&) = delete;
  FakeTask& operator=(const FakeTask&) = delete;

  // Stops deliveries, but the task still counts as live, and keeps its request and handler, until
  // it is destroyed. An earlier task does not become current again.
  void cancel() override {
    platform::fake::record("Task.cancel");
    base::Locked hold(speechLock());
    if (state().currentTask == this) {
      state().currentTask = nullptr;
    }
  }

  // Returned as a shared pointer so that a caller can take it under the lock, release the lock,
  // and call the handler even if the task has gone by then.
  [[nodiscard]] std::shared_ptr<const SpeechResultHandler> handler() const { return handler_; }

 private:
  const std::shared_ptr<platform::SpeechAudioBufferRecognitionRequest> request_;
  const std::shared_ptr<const SpeechResultHandler> handler_;
  const std::shared_ptr<RecognizerShared> recognizer_;
  const std::uint64_t generation_;
};

class FakeRecognizer : public platform::SpeechRecognizer {
 public:
  FakeRecognizer(bool available, std::uint64_t generation)
      : available_(available), generation_(generation) {}

  ~FakeRecognizer() override {
    // Taken before recording because the entry depends on liveTasks. Here speechLock() is held
    // during record(), so record() must not take it.
    base::Locked hold(speechLock());
    // The header asks the recognizer to outlive its tasks; say so when it does not.
    platform::fake::record(shared_->liveTasks > 0 ? "~SpeechRecognizer (a task is still alive)"
                                                  : "~SpeechRecognizer");
    if (generation_ == state().generation) {
      --state().live.recognizers;
    }
  }

  FakeRecognizer(const FakeRecognizer&) = delete;
  FakeRecognizer& operator=(const FakeRecognizer&) = delete;

  // Fixed when the recognizer was made; a later setRecognizerUnavailable affects only recognizers
  // made after it.
  bool isAvailable() override {
    platform::fake::record("SpeechRecognizer.isAvailable");
    return available_;
  }

  // Registers the new task as current under the lock, then makes any scripted start delivery with
  // the lock free. The handler is shared by the task and the delivery thread, so either may end
  // first.
  std::unique_ptr<platform::SpeechRecognitionTask> recognitionTask(
      std::shared_ptr<platform::SpeechAudioBufferRecognitionRequest> request,
      SpeechResultHandler handler) override {
    platform::fake::record("SpeechRecognizer.recognitionTask");
    auto shared = std::make_shared<const SpeechResultHandler>(std::move(handler));
    std::optional<platform::fake::RecognitionDelivery> atStart;
    std::unique_ptr<FakeTask> task;
    {
      base::Locked hold(speechLock());
      // The task gets the current generation, not the recognizer's, so a task made after
      // resetSpeech is counted and delivered to even when its recognizer is older.
      task = std::make_unique<FakeTask>(std::move(request), shared, shared_, state().generation);
      ++shared_->liveTasks;
      // Takes over from an earlier task without cancelling it; that task simply receives no more
      // deliveries.
      state().currentTask = task.get();
      ++state().tasksCreated;
      ++state().live.tasks;
      // Swapping with an empty optional takes the delivery and clears it in one step under the
      // lock, so two tasks cannot both get it.
      atStart.swap(state().onTaskStart);
    }
    if (atStart) {
      // The thread may outlive this call, so the lambda holds its own copy of the delivery and a
      // share of the handler. An exception from the handler is stored in the future and not
      // rethrown, since get() is not called.
      std::packaged_task<void()> delivery([shared, made = *atStart] {
        (*shared)(made.result ? &*made.result : nullptr, made.error ? &*made.error : nullptr);
      });
      std::future<void> delivered = delivery.get_future();
      std::thread(std::move(delivery)).detach();
      // The limit keeps a handler that waits for the calling thread from blocking it for good:
      // after 200 ms the task is returned and the delivery finishes by itself. A future from a
      // packaged_task does not block when destroyed, as one from std::async can.
      delivered.wait_for(std::chrono::milliseconds(200));
    }
    return task;
  }

 private:
  const bool available_;
  const std::uint64_t generation_;
  // Shared with each task, so a task that outlives this recognizer can still lower the count.
  const std::shared_ptr<RecognizerShared> shared_ = std::make_shared<RecognizerShared>();
};

}  // namespace
}  // namespace platform

namespace platform::fake {

// The generation is read before the state is replaced, because a fresh state starts again at 1: a
// reset at generation 3 must give 4 for older objects to be told apart.
void resetSpeech() {
  {
    base::Locked hold(speechLock());
    const std::uint64_t generation = state().generation + 1;
    state() = RecognitionState{};
    state().generation = generation;
  }
  // Called after the lock is released, because resetCapture takes speechLock() itself.
  detail::resetCapture();
}

void setSpeechAuthorizationStatus(int status) {
  base::Locked hold(speechLock());
  state().authorizationStatus = status;
}

// Matches the exact string and affects later makeSpeechRecognizer calls until resetSpeech;
// recognizers already made are untouched.
void setRecognizerAbsent(const std::string& locale) {
  base::Locked hold(speechLock());
  state().absentLocales.insert(locale);
}

void setRecognizerUnavailable(const std::string& locale) {
  base::Locked hold(speechLock());
  state().unavailableLocales.insert(locale);
}

// Takes a share of the handler under the lock and calls it with the lock free, so the handler may
// call the fakes or destroy its own task. The pointers it receives refer to the caller's delivery
// and must not be kept after the call.
bool deliverRecognition(const RecognitionDelivery& delivery) {
  std::shared_ptr<const SpeechResultHandler> handler;
  {
    base::Locked hold(speechLock());
    if (state().currentTask == nullptr) {
      return false;
    }
    handler = state().currentTask->handler();
  }
  (*handler)(delivery.result ? &*delivery.result : nullptr,
             delivery.error ? &*delivery.error : nullptr);
  return true;
}

bool deliverRecognitionResult(const std::string& text, bool isFinal) {
  return deliverRecognition({platform::SpeechRecognitionResult{text, isFinal}, std::nullopt});
}

bool deliverRecognitionError(long code, const std::string& description) {
  return deliverRecognition({std::nullopt, platform::SpeechRecognitionError{code, description}});
}

// Holds one delivery at a time: a second call before a task is made replaces the first.
void deliverOnTaskStart(const RecognitionDelivery& delivery) {
  base::Locked hold(speechLock());
  state().onTaskStart = delivery;
}

platform::SpeechResultHandler installedResultHandler() {
  base::Locked hold(speechLock());
  if (state().currentTask == nullptr) {
    return {};
  }
  return *state().currentTask->handler();
}

std::size_t recognitionTasksCreated() {
  base::Locked hold(speechLock());
  return state().tasksCreated;
}

std::vector<std::string> finalizedTranscripts() {
  base::Locked hold(speechLock());
  return state().finalizedTranscripts;
}

std::vector<std::string> recognizerLocales() {
  base::Locked hold(speechLock());
  return state().recognizerLocales;
}

RequestSettings latestRequestSettings() {
  base::Locked hold(speechLock());
  return state().settings;
}

std::vector<AppendedBuffer> appendedBuffers() {
  base::Locked hold(speechLock());
  return state().appended;
}

std::size_t appendedBufferCount() {
  base::Locked hold(speechLock());
  return state().appended.size();
}

LiveSpeechObjects liveSpeechObjects() {
  LiveSpeechObjects live;
  {
    base::Locked hold(speechLock());
    live = state().live;
  }
  // Fetched with the lock free, because liveAudioEngines takes it again. The engine count is
  // therefore read a moment after the others and may not match them if other threads are active.
  live.engines = detail::liveAudioEngines();
  return live;
}

}  // namespace platform::fake

namespace platform {

SpeechAuthorizationStatus speechAuthorizationStatus() {
  platform::fake::record("speechAuthorizationStatus");
  base::Locked hold(speechLock());
  // Any int passes, so a test can try values outside the four named ones.
  return static_cast<SpeechAuthorizationStatus>(state().authorizationStatus);
}

std::shared_ptr<SpeechAudioBufferRecognitionRequest> makeSpeechAudioBufferRecognitionRequest() {
  platform::fake::record("makeSpeechAudioBufferRecognitionRequest");
  base::Locked hold(speechLock());
  ++state().live.requests;
  // Cleared for each new request, so settings made on an earlier one do not show up as this one's.
  state().settings = {};
  return std::make_shared<FakeRequest>(state().nextRequest++, state().generation);
}

// Does nothing and returns, so the caller carries on with its normal start.
void runRecognitionHelperIfAsked(int /*argc*/, char** /*argv*/) {}

std::unique_ptr<SpeechRecognizer> makeSpeechRecognizer(const std::string& localeIdentifier) {
  platform::fake::record("makeSpeechRecognizer(" + localeIdentifier + ")");
  base::Locked hold(speechLock());
  // Recorded before the absence check, so locales that yield no recognizer are listed too. The
  // live count rises only after that check, and a locale set as both absent and unavailable gives
  // null.
  state().recognizerLocales.push_back(localeIdentifier);
  if (state().absentLocales.contains(localeIdentifier)) {
    return nullptr;
  }
  ++state().live.recognizers;
  return std::make_unique<FakeRecognizer>(!state().unavailableLocales.contains(localeIdentifier),
                                          state().generation);
}

}  // namespace platform
