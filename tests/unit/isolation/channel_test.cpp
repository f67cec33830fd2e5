// The channel between this process and a child, and the keeping of children:
// the encoding of messages, messages both ways, and a child that goes wrong
// or ends by itself, always ended and reaped. The children are this test
// executable, started again in a role of its own.
#include "platform/linux/isolation/channel.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/isolation/child_process.h"
#include "platform/linux/isolation/child_side.h"
#include "tests/unit/eventually.h"

namespace platform::isolation {
namespace {

using namespace std::chrono_literals;

enum class TestMessage : std::uint8_t {
  hello = 1,
  // Answered with the same fields: a number, a float, a double, a text and
  // samples.
  echo,
  // Answered, then the child ends by itself.
  leave,
  // Each never answered.
  crash,
  raise,
  spin,
  sleep,
  unknown,
};

constexpr char kRole[] = "--serve-channel-test";
constexpr char kNothingToServe[] = "--serve-nothing";
constexpr Patience kShort{300ms, 300ms};
constexpr Patience kLong{10s, 10s};

[[noreturn]] void burnForever() {
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  }
}

bool answer(MessageReader& message, ChildSide& parent) {
  if (message.is(TestMessage::echo)) {
    const std::uint32_t number = message.u32();
    const float single = message.f32();
    const double twice = message.f64();
    const std::string text = message.text();
    std::vector<std::int16_t> samples;
    message.samples(samples);
    if (!message.ok()) {
      return false;
    }
    Message back(TestMessage::echo);
    parent.send(
        back.u32(number).f32(single).f64(twice).text(text).samples(samples.data(), samples.size()));
    return true;
  }
  if (message.is(TestMessage::leave)) {
    parent.send(Message(TestMessage::leave));
    _exit(0);
  }
  if (message.is(TestMessage::crash)) {
    ::raise(SIGSEGV);
  } else if (message.is(TestMessage::raise)) {
    throw 1;
  } else if (message.is(TestMessage::spin)) {
    burnForever();
  } else if (message.is(TestMessage::sleep)) {
    // A child that waits and never answers is what the message asks for.
    std::this_thread::sleep_for(1h);
  }
  return false;
}

// No child of this process is left, not even one waiting to be reaped.
bool noChildLeft() {
  siginfo_t info{};
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

std::unique_ptr<ChildProcess> startedChild() {
  std::unique_ptr<ChildProcess> child = ChildProcess::start(kRole);
  if (child) {
    std::optional<MessageReader> hello = child->receive(kLong);
    if (!hello || !hello->is(TestMessage::hello)) {
      return nullptr;
    }
  }
  return child;
}

std::string hex(std::string_view bytes) {
  std::string out;
  for (const char byte : bytes) {
    constexpr char kDigits[] = "0123456789abcdef";
    out += kDigits[static_cast<unsigned char>(byte) >> 4];
    out += kDigits[static_cast<unsigned char>(byte) & 0xf];
  }
  return out;
}

TEST(ChannelTest, AMessageIsItsTagThenItsFieldsLittleEndian) {
  const std::int16_t samples[] = {-2, 0x0102};
  Message message(TestMessage::echo);
  message.u32(0x01020304).f32(1.0F).f64(-2.0).text("ab").samples(samples, 2);
  // The tag; 0x01020304; 1.0F; -2.0; "ab" with its length; -2 and 0x0102.
  EXPECT_EQ(hex(message.bytes()),
            "02"
            "04030201"
            "0000803f"
            "00000000000000c0"
            "020000006162"
            "feff0201");
}

TEST(ChannelTest, EveryValueReadsBackAsItWasWritten) {
  const std::vector<std::int16_t> samples = {std::numeric_limits<std::int16_t>::min(), -1, 0, 1,
                                             std::numeric_limits<std::int16_t>::max()};
  const std::string text("nul\0inside", 10);
  Message message(TestMessage::echo);
  message.u32(std::numeric_limits<std::uint32_t>::max())
      .f32(-0.0F)
      .f64(std::numeric_limits<double>::infinity())
      .f32(std::numeric_limits<float>::quiet_NaN())
      .text(text)
      .text("")
      .samples(samples.data(), samples.size());
  MessageReader reader(message.bytes());
  EXPECT_TRUE(reader.is(TestMessage::echo));
  EXPECT_EQ(reader.u32(), std::numeric_limits<std::uint32_t>::max());
  const float negativeZero = reader.f32();
  EXPECT_TRUE(negativeZero == 0.0F && std::signbit(negativeZero));
  EXPECT_EQ(reader.f64(), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(reader.f32()));
  EXPECT_EQ(reader.text(), text);
  EXPECT_EQ(reader.text(), "");
  std::vector<std::int16_t> back;
  reader.samples(back);
  EXPECT_EQ(back, samples);
  EXPECT_TRUE(reader.ok());
}

// A field that is not there, whole, reads as nothing, and so does every
// field after it.
TEST(ChannelTest, AShortMessageReadsAsNothingFromWhereItEnds) {
  struct Case {
    const char* name;
    std::string bytes;
    // Reads the field that is not whole, and says whether it read as nothing.
    bool (*readsAsNothing)(MessageReader&);
  };
  const Case cases[] = {
      {"no tag", "", [](MessageReader& reader) { return reader.u32() == 0; }},
      {"a number cut short", std::string("\x02\x01\x02", 3),
       [](MessageReader& reader) { return reader.u32() == 0; }},
      {"a text longer than the message",
       std::string("\x02\x09\x00\x00\x00"
                   "abc",
                   8),
       [](MessageReader& reader) { return reader.text().empty(); }},
      {"half a sample", std::string("\x02\x01", 2),
       [](MessageReader& reader) {
         std::vector<std::int16_t> samples;
         reader.samples(samples);
         return samples.empty();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageReader reader(c.bytes);
    EXPECT_TRUE(c.readsAsNothing(reader));
    EXPECT_EQ(reader.f64(), 0.0);
    EXPECT_FALSE(reader.ok());
  }
}

TEST(ChannelTest, TheLargestMessagesGoBothWaysWhole) {
  std::unique_ptr<ChildProcess> child = startedChild();
  ASSERT_NE(child, nullptr);
  const std::size_t fixed = 1 + 4 + 4 + 8 + 4;
  for (const std::size_t textSize : {std::size_t{0}, std::size_t{1000}, kMaxMessage - fixed}) {
    SCOPED_TRACE(textSize);
    const std::string text(textSize, 'x');
    Message message(TestMessage::echo);
    message.u32(7).f32(0.5F).f64(0.25).text(text);
    std::vector<std::int16_t> samples(message.samplesThatFit());
    for (std::size_t i = 0; i < samples.size(); ++i) {
      samples[i] = static_cast<std::int16_t>(i * 7919);
    }
    message.samples(samples.data(), samples.size());
    EXPECT_EQ(message.samplesThatFit(), 0U);
    ASSERT_TRUE(child->send(message, kLong));
    std::optional<MessageReader> back = child->receive(kLong);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(back->is(TestMessage::echo));
    EXPECT_EQ(back->u32(), 7U);
    EXPECT_EQ(back->f32(), 0.5F);
    EXPECT_EQ(back->f64(), 0.25);
    EXPECT_EQ(back->text(), text);
    std::vector<std::int16_t> echoed;
    back->samples(echoed);
    EXPECT_EQ(echoed, samples);
    EXPECT_TRUE(back->ok());
  }
  // One byte more than a message holds does not go at all.
  Message tooLarge(TestMessage::echo);
  tooLarge.text(std::string(kMaxMessage, 'x'));
  EXPECT_FALSE(child->send(tooLarge, kLong));
}

// Whatever goes wrong in the child, or whatever it does not answer, ends it:
// the wait gives nothing, every later call fails, and no child is left.
TEST(ChannelTest, AChildThatGoesWrongIsEndedAndReaped) {
  const std::pair<const char*, TestMessage> cases[] = {
      {"crashes", TestMessage::crash},
      {"throws", TestMessage::raise},
      {"spins", TestMessage::spin},
      {"never answers", TestMessage::sleep},
      {"is sent nonsense", TestMessage::unknown},
  };
  for (const auto& [what, tag] : cases) {
    SCOPED_TRACE(what);
    std::unique_ptr<ChildProcess> child = startedChild();
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(child->send(Message(tag), kLong));
    EXPECT_FALSE(child->receive(kShort).has_value());
    EXPECT_TRUE(child->ended());
    EXPECT_FALSE(child->send(Message(TestMessage::echo), kLong));
    EXPECT_TRUE(noChildLeft());
  }
}

// A child that never takes what it is sent is ended once its patience has
// run out, as one that never answers is: a send waits no longer than that.
TEST(ChannelTest, AChildThatTakesNothingIsEndedWithItsPatience) {
  std::unique_ptr<ChildProcess> child = startedChild();
  ASSERT_NE(child, nullptr);
  ASSERT_TRUE(child->send(Message(TestMessage::sleep), kLong));
  Message large(TestMessage::echo);
  large.text(std::string(large.textThatFits(), 'x'));
  std::size_t sent = 0;
  while (sent < 1000 && child->send(large, kShort)) {
    ++sent;
  }
  EXPECT_LT(sent, 1000U);
  EXPECT_TRUE(child->ended());
  EXPECT_TRUE(noChildLeft());
}

// A cut ends a wait at once, to send or to receive, however patient, and
// leaves the child as it was: it still answers, and it is still there.
TEST(ChannelTest, ACutEndsAWaitAtOnceAndLeavesTheChildAsItWas) {
  constexpr Patience kForever{1h, 1h};
  std::unique_ptr<ChildProcess> child = startedChild();
  ASSERT_NE(child, nullptr);
  const UniqueFd cut(eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK));
  ASSERT_TRUE(cut);
  EXPECT_FALSE(child->receive(kForever, cut.get()).has_value());
  EXPECT_FALSE(child->ended());

  eventfd_t cuts = 0;
  ASSERT_EQ(eventfd_read(cut.get(), &cuts), 0);
  ASSERT_TRUE(
      child->send(Message(TestMessage::echo).u32(1).f32(0).f64(0).text(""), kForever, cut.get()));
  std::optional<MessageReader> back = child->receive(kForever, cut.get());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->u32(), 1U);

  ASSERT_TRUE(child->send(Message(TestMessage::sleep), kForever, cut.get()));
  ASSERT_EQ(eventfd_write(cut.get(), 1), 0);
  Message large(TestMessage::echo);
  large.text(std::string(large.textThatFits(), 'x'));
  std::size_t sent = 0;
  while (sent < 1000 && child->send(large, kForever, cut.get())) {
    ++sent;
  }
  EXPECT_LT(sent, 1000U);
  EXPECT_FALSE(child->ended());
}

// A child that ends while nothing waits for it, or that has nothing to
// serve, is reaped as it ends, not when it is next spoken to.
TEST(ChannelTest, AChildThatEndsByItselfIsReapedAtOnce) {
  std::unique_ptr<ChildProcess> leaving = startedChild();
  ASSERT_NE(leaving, nullptr);
  ASSERT_TRUE(leaving->send(Message(TestMessage::leave), kLong));
  ASSERT_TRUE(leaving->receive(kLong).has_value());
  EXPECT_TRUE(unit_test::eventually(noChildLeft));

  std::unique_ptr<ChildProcess> idle = ChildProcess::start(kNothingToServe);
  ASSERT_NE(idle, nullptr);
  EXPECT_TRUE(unit_test::eventually(noChildLeft));
  EXPECT_FALSE(idle->receive(kLong).has_value());
}

}  // namespace
}  // namespace platform::isolation

int main(int argc, char** argv) {
  using platform::isolation::ChildSide;
  using platform::isolation::Message;
  using platform::isolation::TestMessage;
  platform::isolation::serveIfStartedAs(argc, argv,
                                        {platform::isolation::kRole,
                                         [](ChildSide& parent) {
                                           parent.send(Message(TestMessage::hello));
                                           return true;
                                         },
                                         &platform::isolation::answer});
  platform::isolation::serveIfStartedAs(
      argc, argv,
      {platform::isolation::kNothingToServe, [](ChildSide& /*parent*/) { return false; },
       &platform::isolation::answer});
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
