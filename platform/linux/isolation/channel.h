// The one channel between this process and a child of its own: typed
// messages over a socket of sequenced packets, a packet a message, with one
// defined encoding. Each child keeps only its own table of message tags.
//
// A message is a tag byte that says what it is, then its fields in order:
// an unsigned integer is 4 bytes, a floating-point number its IEEE 754 bits
// (4 bytes for a float, 8 for a double), both little-endian; a text is its
// length as an unsigned integer, then its bytes; samples are 16-bit and
// little-endian, and run to the end of the message.
//
// Threads: a Channel, and a message, belong to one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/isolation/unique_fd.h"

namespace platform::isolation {

// The largest message either side sends.
inline constexpr std::size_t kMaxMessage = std::size_t{64} * 1024;

// A message being written.
class Message {
 public:
  template <typename Tag>
  explicit Message(Tag tag) : bytes_(1, static_cast<char>(tag)) {}

  Message& u32(std::uint32_t value);
  Message& f32(float value);
  Message& f64(double value);
  Message& text(std::string_view text);
  Message& samples(const std::int16_t* samples, std::size_t count);

  // How many more samples, or bytes of text, fit in one message.
  [[nodiscard]] std::size_t samplesThatFit() const;
  [[nodiscard]] std::size_t textThatFits() const;
  [[nodiscard]] std::string_view bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// A message being read, field by field, in the order they were written. A
// field that is not there reads as zero or empty, and ok() is false from
// then on.
class MessageReader {
 public:
  // Views `bytes`, which must outlive it.
  explicit MessageReader(std::string_view bytes);

  template <typename Tag>
  [[nodiscard]] bool is(Tag tag) const {
    return tag_ == static_cast<std::uint8_t>(tag);
  }
  std::uint32_t u32();
  float f32();
  double f64();
  std::string text();
  // Every sample left in the message.
  void samples(std::vector<std::int16_t>& out);
  // Every field read was whole, and the tag was there.
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  std::string_view take(std::size_t size);

  std::uint8_t tag_ = 0;
  std::string_view rest_;
  bool ok_ = true;
};

class Channel {
 public:
  // Both ends of a new channel, each closed on exec; nothing when the system
  // has no socket to give.
  static std::optional<std::pair<Channel, UniqueFd>> pair();
  // The channel on a descriptor that already is one (a child's, given it by
  // its parent); nothing when the descriptor is not a socket of sequenced
  // packets.
  static std::optional<Channel> adopt(int fd);

  // What a send came to.
  enum class Sent { whole, notYet, gone };
  // Sends the message whole once the other side has room for it, waiting up
  // to `wait` for that, or for ever when `wait` is negative; a wait ends
  // early, and the message stays unsent, once `wake` (a descriptor, or -1
  // for none) is readable. gone: the other side has gone.
  Sent send(const Message& message, std::chrono::milliseconds wait, int wake = -1);
  // Waits for ever: false when the other side has gone.
  bool send(const Message& message) {
    return send(message, std::chrono::milliseconds(-1)) == Sent::whole;
  }
  // Waits up to `wait` for the next message, or for ever when `wait` is
  // negative, and less once `wake` (a descriptor, or -1 for none) is
  // readable. The reader views the channel's own buffer and lasts until the
  // next receive. Nothing when no message came in time, or when the other
  // side has gone: closed() then says which.
  std::optional<MessageReader> receive(std::chrono::milliseconds wait, int wake = -1);
  [[nodiscard]] bool closed() const { return !socket_; }
  void close() { socket_.reset(); }

 private:
  explicit Channel(UniqueFd socket);
  // Waits as send and receive do for `events` on the socket: whether they
  // came (false for a timeout, a wake or an interruption of a limited wait).
  [[nodiscard]] bool await(short events, std::chrono::milliseconds wait, int wake) const;

  UniqueFd socket_;
  std::vector<char> buffer_;
};

}  // namespace platform::isolation
