// Keeps a synthesizer's reports, "start TEXT", "finish TEXT" or "cancel TEXT",
// for a test to read.
// Threads: reports arrive on the synthesizer's worker and are kept under a
// lock until the test thread reads them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "platform/speech_synthesis.h"

namespace platform {

class Recorder final : public platform::SpeechSynthesizerDelegate {
 public:
  void didStartSpeechUtterance(platform::SpeechSynthesizer& /*synthesizer*/,
                               const platform::SpeechUtterance& utterance) override {
    add("start " + utterance.text());
  }
  void didFinishSpeechUtterance(platform::SpeechSynthesizer& /*synthesizer*/,
                                const platform::SpeechUtterance& utterance) override {
    add("finish " + utterance.text());
  }
  void didCancelSpeechUtterance(platform::SpeechSynthesizer& /*synthesizer*/,
                                const platform::SpeechUtterance& utterance) override {
    add("cancel " + utterance.text());
  }

  // The reports once there are `count` of them, or what came within 10 s.
  std::vector<std::string> await(std::size_t count) {
    base::Locked hold(lock_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (reports_.size() < count && std::chrono::steady_clock::now() < deadline) {
      changed_.wait_until(lock_, deadline);
    }
    return reports_;
  }

 private:
  void add(std::string report) {
    {
      base::Locked hold(lock_);
      reports_.push_back(std::move(report));
    }
    changed_.notify_all();
  }

  base::Mutex lock_;
  std::condition_variable_any changed_;
  std::vector<std::string> reports_ VL_GUARDED_BY(lock_);
};

}  // namespace platform
