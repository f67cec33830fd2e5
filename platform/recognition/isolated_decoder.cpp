// Threads: loadInChildProcess runs on the caller's thread (the recognizer's
// loading thread) and blocks it until the child has loaded. The decoder it
// returns is used by one thread at a time, as every decoder is, and holds
// no state another thread touches. The child process has a single thread.
#include "platform/recognition/isolated_decoder.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Present in builds with a sanitizer, absent otherwise.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the sanitizers' own name.
extern "C" void __sanitizer_set_report_path(const char* path) __attribute__((weak));

namespace platform::recognition {

namespace {

using Clock = std::chrono::steady_clock;

// Requests, one message each on a sequenced-packet socket; every answer
// begins with a byte of its own, so that no answer is an empty message.
constexpr char kStart = 's';
constexpr char kFeed = 'f';
constexpr char kInSpeech = 'i';
constexpr char kHypothesis = 'h';
constexpr char kEnd = 'e';
constexpr char kReady = 'y';
constexpr char kYes = '1';
constexpr char kNo = '0';

constexpr int kChannel = 3;
constexpr std::size_t kMaxMessage = std::size_t{64} * 1024;
constexpr std::size_t kMaxFeedSamples = (kMaxMessage - 1) / sizeof(std::int16_t);

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Descriptor& operator=(Descriptor&&) = delete;
  ~Descriptor() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_;
};

void endChild(pid_t child) {
  kill(child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

// A message from the channel within the limit; nothing when the other side
// has gone, or is silent past the limit.
std::optional<std::size_t> receive(int channel, std::vector<char>& buffer,
                                   std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) {
      return std::nullopt;
    }
    pollfd waiting{channel, POLLIN, 0};
    const int ready = poll(&waiting, 1, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      return std::nullopt;
    }
    const ssize_t got = recv(channel, buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return std::nullopt;
    }
    return static_cast<std::size_t>(got);
  }
}

// This process, seen from the child. While loading, the child dies with the
// thread that forked it; after that with this process, which it checks for
// once a second, since a spinning engine would never notice the channel close.
pid_t watchedParent = 0;

void checkParent(int /*signal*/) {
  if (getppid() != watchedParent) {
    _exit(0);
  }
}

bool watchParentFromNowOn() {
  struct sigaction action {};
  action.sa_handler = &checkParent;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  const itimerval everySecond{{1, 0}, {1, 0}};
  return sigaction(SIGALRM, &action, nullptr) == 0 && prctl(PR_SET_PDEATHSIG, 0) == 0 &&
         setitimer(ITIMER_REAL, &everySecond, nullptr) == 0 && getppid() == watchedParent;
}

[[noreturn]] void serve(SpeechDecoder& decoder) {
  std::vector<char> request(kMaxMessage);
  std::vector<std::int16_t> samples(kMaxFeedSamples);
  std::string answer;
  for (;;) {
    const ssize_t got = recv(kChannel, request.data(), request.size(), 0);
    if (got <= 0) {
      // This process has let the decoder go, or has ended.
      _exit(0);
    }
    answer.assign(1, kYes);
    switch (request[0]) {
      case kStart:
        answer[0] = decoder.startUtterance() ? kYes : kNo;
        break;
      case kFeed: {
        const std::size_t count = (static_cast<std::size_t>(got) - 1) / sizeof(std::int16_t);
        std::memcpy(samples.data(), request.data() + 1, count * sizeof(std::int16_t));
        decoder.feed(samples.data(), count);
        break;
      }
      case kInSpeech:
        answer[0] = decoder.inSpeech() ? kYes : kNo;
        break;
      case kHypothesis:
        answer += decoder.hypothesis();
        answer.resize(std::min(answer.size(), kMaxMessage));
        break;
      case kEnd:
        decoder.endUtterance();
        break;
      default:
        _exit(1);
    }
    if (send(kChannel, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) {
      _exit(0);
    }
  }
}

// The argument that makes the executable a child; with no channel it is
// ignored.
constexpr char kChildArgument[] = "--serve-decoder";

bool isChannel(int descriptor) {
  int type = 0;
  socklen_t size = sizeof type;
  return getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_SEQPACKET;
}

// Between fork and exec: only calls that are safe in a copy of a process
// with threads. The child dies with the thread that forked it until it has
// loaded; it starts with the channel, /dev/null for its standard streams
// (standard output is the host's pipe) and no other descriptor.
[[noreturn]] void becomeChild(pid_t parent, int channel, char* const* arguments) {
  // The channel takes its place first, so that nothing opened here can; where
  // it already stands, it only has to stay open across exec.
  const bool placed =
      channel == kChannel ? fcntl(kChannel, F_SETFD, 0) == 0 : dup2(channel, kChannel) == kChannel;
  const int null = open("/dev/null", O_RDWR);
  if (!placed || null < 0 || prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
    _exit(1);
  }
  for (int stream = 0; stream <= 2; ++stream) {
    if (dup2(null, stream) < 0) {
      _exit(1);
    }
  }
  close_range(kChannel + 1, ~0U, 0);
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  execv("/proc/self/exe", arguments);
  _exit(1);
}

class ChildDecoder final : public SpeechDecoder {
 public:
  ChildDecoder(pid_t child, Descriptor channel, double rate, IsolationLimits limits)
      : child_(child),
        channel_(std::move(channel)),
        rate_(rate),
        slowdown_(limits.slowdown),
        slack_(limits.slack),
        budget_(limits.slack) {
    request_.reserve(kMaxMessage);
    answer_.resize(kMaxMessage);
  }
  ChildDecoder(const ChildDecoder&) = delete;
  ChildDecoder& operator=(const ChildDecoder&) = delete;
  ~ChildDecoder() override { lose(); }

  [[nodiscard]] double sampleRate() const override { return rate_; }
  bool startUtterance() override { return ask(kStart) && answer_[0] == kYes; }
  void feed(const std::int16_t* samples, std::size_t count) override {
    while (count > 0 && !lost()) {
      const std::size_t piece = std::min(count, kMaxFeedSamples);
      request_.assign(1, kFeed);
      request_.append(reinterpret_cast<const char*>(samples), piece * sizeof(std::int16_t));
      budget_ += std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(slowdown_ * static_cast<double>(piece) / rate_));
      call();
      samples += piece;
      count -= piece;
    }
  }
  bool inSpeech() override { return ask(kInSpeech) && answer_[0] == kYes; }
  std::string hypothesis() override {
    if (!ask(kHypothesis)) {
      return {};
    }
    return {answer_.data() + 1, answerSize_ - 1};
  }
  void endUtterance() override { ask(kEnd); }
  [[nodiscard]] bool lost() const override { return child_ <= 0; }

 private:
  bool ask(char what) {
    request_.assign(1, what);
    return call();
  }

  // Sends the request and waits for its answer. An answer that does not come
  // loses the decoder for good.
  bool call() {
    if (lost()) {
      return false;
    }
    const ssize_t sent = send(channel_.get(), request_.data(), request_.size(), MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(request_.size())) {
      lose();
      return false;
    }
    const Clock::time_point asked = Clock::now();
    const std::optional<std::size_t> got = receive(
        channel_.get(), answer_, std::chrono::duration_cast<std::chrono::milliseconds>(budget_));
    budget_ -= Clock::now() - asked;
    if (!got || budget_.count() < 0) {
      lose();
      return false;
    }
    // Time saved while decoding well is not kept: hours of it would let a
    // decoder that starts spinning late go on for as long.
    budget_ = std::min<Clock::duration>(budget_, slack_);
    answerSize_ = *got;
    return true;
  }

  void lose() {
    if (child_ > 0) {
      endChild(child_);
      child_ = 0;
    }
    channel_.reset();
  }

  pid_t child_;
  Descriptor channel_;
  const double rate_;
  const double slowdown_;
  const Clock::duration slack_;
  // What is left of the time the decoder may spend in its calls.
  Clock::duration budget_;
  std::string request_;
  std::vector<char> answer_;
  std::size_t answerSize_ = 0;
};

}  // namespace

std::unique_ptr<SpeechDecoder> loadInChildProcess(std::string_view request,
                                                  IsolationLimits limits) {
  if (request.empty() || request.size() > kMaxMessage) {
    return nullptr;
  }
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    return nullptr;
  }
  Descriptor ours(ends[0]);
  Descriptor theirs(ends[1]);
  char name[] = "decoder";
  char argument[sizeof kChildArgument];
  std::memcpy(argument, kChildArgument, sizeof kChildArgument);
  char* const arguments[] = {name, argument, nullptr};
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) {
    return nullptr;
  }
  if (child == 0) {
    becomeChild(parent, theirs.get(), arguments);
  }
  theirs.reset();
  std::vector<char> ready(kMaxMessage);
  double rate = 0.0;
  const bool sent = send(ours.get(), request.data(), request.size(), MSG_NOSIGNAL) ==
                    static_cast<ssize_t>(request.size());
  const std::optional<std::size_t> got =
      sent ? receive(ours.get(), ready, limits.load) : std::nullopt;
  if (!got || *got != 1 + sizeof rate || ready[0] != kReady) {
    endChild(child);
    return nullptr;
  }
  std::memcpy(&rate, ready.data() + 1, sizeof rate);
  return std::make_unique<ChildDecoder>(child, std::move(ours), rate, limits);
}

void serveDecoderIfChild(int argc, char** argv, const DecoderLoader& load) {
  if (argc != 2 || std::string_view(argv[1]) != kChildArgument || !isChannel(kChannel)) {
    return;
  }
  // Its parent is already the process it serves: had that one ended before
  // exec, the child would have ended with it.
  watchedParent = getppid();
  // The child is there to crash in this process's place when a model makes
  // the engine crash: a sanitizer's report of that goes where the child's
  // other output goes.
  if (__sanitizer_set_report_path != nullptr) {
    __sanitizer_set_report_path("stderr");
  }
  try {
    std::vector<char> request(kMaxMessage);
    const ssize_t got = recv(kChannel, request.data(), request.size(), 0);
    if (got <= 0) {
      _exit(0);
    }
    std::unique_ptr<SpeechDecoder> decoder =
        load(std::string_view(request.data(), static_cast<std::size_t>(got)));
    if (!decoder || !watchParentFromNowOn()) {
      _exit(0);
    }
    std::string ready(1, kReady);
    const double rate = decoder->sampleRate();
    ready.append(reinterpret_cast<const char*>(&rate), sizeof rate);
    if (send(kChannel, ready.data(), ready.size(), MSG_NOSIGNAL) < 0) {
      _exit(0);
    }
    serve(*decoder);
  } catch (...) {
  }
  _exit(1);
}

}  // namespace platform::recognition
