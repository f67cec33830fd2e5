/*
 * Turns typed fields into little-endian bytes and back, and carries the result as single packets
 * over a Unix socket. A Message starts with its tag and grows field by field; Channel::send passes
 * its bytes to the socket whole, and Channel::receive wraps the packet that arrives in a
 * MessageReader, which must take the fields in the order they were written. That reader only views
 * the channel's buffer, so the next receive overwrites what it shows. A failed read marks the
 * reader for good, while a lost peer or a socket error closes the channel, which is how callers
 * tell it from a wait that ran out.
 */
#include "platform/linux/isolation/channel.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>

namespace platform::isolation {

namespace {

constexpr std::size_t kTextLength = sizeof(std::uint32_t);

// Shifting makes the byte order independent of the host's: the 16-bit value 0x0102 is stored as 02
// 01.
template <typename Unsigned>
void putLittleEndian(std::string& out, Unsigned value) {
  for (std::size_t i = 0; i < sizeof value; ++i) {
    out.push_back(static_cast<char>(static_cast<unsigned char>(value >> (CHAR_BIT * i))));
  }
}

// Needs at least sizeof(Unsigned) bytes and ignores those after them, so samples() can pass all
// that is left. The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended
// over the higher ones.
template <typename Unsigned>
Unsigned getLittleEndian(std::string_view bytes) {
  Unsigned value = 0;
  for (std::size_t i = 0; i < sizeof value; ++i) {
    value |= static_cast<Unsigned>(static_cast<unsigned char>(bytes[i])) << (CHAR_BIT * i);
  }
  return value;
}

}  // namespace

Message& Message::u32(std::uint32_t value) {
  putLittleEndian(bytes_, value);
  return *this;
}

Message& Message::f32(float value) {
  putLittleEndian(bytes_, std::bit_cast<std::uint32_t>(value));
  return *this;
}

Message& Message::f64(double value) {
  putLittleEndian(bytes_, std::bit_cast<std::uint64_t>(value));
  return *this;
}

Message& Message::text(std::string_view text) {
  u32(static_cast<std::uint32_t>(text.size()));
  bytes_.append(text);
  return *this;
}

Message& Message::samples(const std::int16_t* samples, std::size_t count) {
  bytes_.reserve(bytes_.size() + count * sizeof(std::int16_t));
  for (std::size_t i = 0; i < count; ++i) {
    putLittleEndian(bytes_, static_cast<std::uint16_t>(samples[i]));
  }
  return *this;
}

// With only the tag written, (65536 - 1) / 2 gives 32767 samples and one byte stays unused. The
// min keeps the unsigned subtraction from wrapping, so a full message gives 0.
std::size_t Message::samplesThatFit() const {
  return (kMaxMessage - std::min(bytes_.size(), kMaxMessage)) / sizeof(std::int16_t);
}

std::size_t Message::textThatFits() const {
  // The text's own length prefix counts as used: after a tag alone, 65536 - 5 leaves 65531 bytes.
  const std::size_t used = bytes_.size() + kTextLength;
  return kMaxMessage - std::min(used, kMaxMessage);
}

MessageReader::MessageReader(std::string_view bytes) {
  if (bytes.empty()) {
    ok_ = false;
    return;
  }
  tag_ = static_cast<std::uint8_t>(bytes[0]);
  rest_ = bytes.substr(1);
}

// Every field read goes through here or checks ok_ itself, so after one short field all later ones
// fail too, even if enough bytes remain for them.
std::string_view MessageReader::take(std::size_t size) {
  if (!ok_ || rest_.size() < size) {
    ok_ = false;
    return {};
  }
  const std::string_view taken = rest_.substr(0, size);
  rest_.remove_prefix(size);
  return taken;
}

std::uint32_t MessageReader::u32() {
  const std::string_view bytes = take(sizeof(std::uint32_t));
  return ok_ ? getLittleEndian<std::uint32_t>(bytes) : 0;
}

float MessageReader::f32() {
  const std::string_view bytes = take(sizeof(std::uint32_t));
  return ok_ ? std::bit_cast<float>(getLittleEndian<std::uint32_t>(bytes)) : 0.0F;
}

double MessageReader::f64() {
  const std::string_view bytes = take(sizeof(std::uint64_t));
  return ok_ ? std::bit_cast<double>(getLittleEndian<std::uint64_t>(bytes)) : 0.0;
}

std::string MessageReader::text() {
  const std::uint32_t size = u32();
  // A length larger than what is left fails in take, before anything of that size is allocated.
  return std::string(take(size));
}

void MessageReader::samples(std::vector<std::int16_t>& out) {
  out.clear();
  if (!ok_ || rest_.size() % sizeof(std::int16_t) != 0) {
    ok_ = false;
    return;
  }
  out.reserve(rest_.size() / sizeof(std::int16_t));
  while (!rest_.empty()) {
    out.push_back(static_cast<std::int16_t>(getLittleEndian<std::uint16_t>(rest_)));
    rest_.remove_prefix(sizeof(std::int16_t));
  }
}

Channel::Channel(UniqueFd socket) : socket_(std::move(socket)), buffer_(kMaxMessage) {}

std::optional<std::pair<Channel, UniqueFd>> Channel::pair() {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    return std::nullopt;
  }
  return std::make_pair(Channel(UniqueFd(ends[0])), UniqueFd(ends[1]));
}

// Takes ownership of the descriptor only on success; otherwise it stays open and the caller's.
std::optional<Channel> Channel::adopt(int fd) {
  int type = 0;
  socklen_t size = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_SEQPACKET) {
    return std::nullopt;
  }
  return Channel(UniqueFd(fd));
}

bool Channel::await(short events, std::chrono::milliseconds wait, int wake) const {
  pollfd waiting[2] = {{socket_.get(), events, 0}, {wake, POLLIN, 0}};
  const int timeout =
      wait.count() < 0 ? -1 : static_cast<int>(std::min<long long>(wait.count(), INT_MAX));
  int ready = 0;
  do {
    // Only an endless wait is retried after a signal, since retrying a limited one would start its
    // full time again.
    ready = poll(waiting, wake >= 0 ? 2 : 1, timeout);
  } while (ready < 0 && errno == EINTR && timeout < 0);
  // An error or the other side's end is for the call that follows to find.
  return ready > 0 && waiting[0].revents != 0;
}

Channel::Sent Channel::send(const Message& message, std::chrono::milliseconds wait, int wake) {
  const std::string_view bytes = message.bytes();
  if (closed() || bytes.size() > kMaxMessage) {
    return Sent::gone;
  }
  for (;;) {
    // MSG_DONTWAIT leaves the waiting to await, where wake can cut it short; MSG_NOSIGNAL turns a
    // vanished peer into an error instead of a SIGPIPE.
    const ssize_t sent =
        ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent == static_cast<ssize_t>(bytes.size())) {
      return Sent::whole;
    }
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent >= 0 || errno != EAGAIN) {
      close();
      return Sent::gone;
    }
    // No room yet: a packet goes whole or not at all.
    if (!await(POLLOUT, wait, wake)) {
      return Sent::notYet;
    }
  }
}

std::optional<MessageReader> Channel::receive(std::chrono::milliseconds wait, int wake) {
  if (closed()) {
    return std::nullopt;
  }
  if (await(POLLIN, wait, wake)) {
    ssize_t got = -1;
    do {
      got = recv(socket_.get(), buffer_.data(), buffer_.size(), MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
      return MessageReader(std::string_view(buffer_.data(), static_cast<std::size_t>(got)));
    }
    // Nothing to read after all: the channel stays open, so the caller sees this as no message
    // yet.
    if (got < 0 && errno == EAGAIN) {
      return std::nullopt;
    }
    // An empty packet is never sent: it is the other side's end, as is any
    // error on the socket.
    close();
  }
  return std::nullopt;
}

}  // namespace platform::isolation
