// What a formatter reads from its word lists, read once by whoever comes
// first: a detached thread of its own, started with it so that neither
// "ready" nor the first transcript waits for the read, or a format, which
// waits while the thread reads (or reads, where there was no thread to
// spare). A list that cannot be read leaves the value empty; it never stops
// recognition.
//
// Threads: the thread and the formatters share a ReadOnce; its once_flag
// orders the read before every use. A formatter that goes never waits for
// the thread, and no thread is left to be joined.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace platform::transcripts {

template <typename Value>
class ReadOnce {
 public:
  // Starts reading with `read`, on a thread of its own when one can start.
  static std::shared_ptr<ReadOnce> started(std::function<Value()> read) {
    auto reading = std::shared_ptr<ReadOnce>(new ReadOnce(std::move(read)));
    try {
      std::thread([reading] { reading->value(); }).detach();
    } catch (...) {
      // No thread to spare: the first use reads it.
    }
    return reading;
  }

  const Value& value() {
    std::call_once(once_, [this] {
      try {
        value_ = read_();
      } catch (...) {
        value_ = Value{};
      }
    });
    return value_;
  }

 private:
  explicit ReadOnce(std::function<Value()> read) : read_(std::move(read)) {}

  const std::function<Value()> read_;
  std::once_flag once_;
  // Written once, under once_; only read after that.
  Value value_{};
};

}  // namespace platform::transcripts
