// PulseAudio's capture's input: the default source of the private server the
// test runs against (scripts/with-audio-server.py), the monitor of a null
// sink, so that what pacat plays into the sink is what is captured.
#include <array>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "tests/unit/eventually.h"
#include "tests/unit/platform/capture_driver.h"

namespace platform::contract {

namespace {

using namespace std::chrono_literals;

std::string savedServer;
std::string savedSink;
std::string savedSource;
std::string addedModule;
std::string removedModuleArguments;

// What `pactl ARGUMENTS` printed, without its last line feed.
std::string pactl(const std::string& arguments) {
  std::string out;
  if (FILE* command = ::popen(("pactl " + arguments + " 2>/dev/null").c_str(), "r")) {
    std::array<char, 4096> chunk{};
    while (std::fgets(chunk.data(), chunk.size(), command) != nullptr) {
      out += chunk.data();
    }
    ::pclose(command);
  }
  while (!out.empty() && out.back() == '\n') {
    out.pop_back();
  }
  return out;
}

// Waits until the server lists the source; a PipeWire server makes it a
// moment after the module loads.
bool sourceListed(const std::string& source) {
  return unit_test::eventually(
      [&] { return pactl("list short sources").find(source + "\t") != std::string::npos; }, 5s,
      50ms);
}

void makeDefault(const std::string& sink) {
  pactl("set-default-sink " + sink);
  pactl("set-default-source " + sink + ".monitor");
}

}  // namespace

void startInput() {}

void stopInput() {}

bool playTone() {
  constexpr int kRate = 48000;
  std::vector<float> samples(kRate);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<float>(
        0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / kRate));
  }
  FILE* player = ::popen(
      "pacat --playback --raw --format=float32le --rate=48000 --channels=1 2>/dev/null", "w");
  if (player == nullptr) {
    return false;
  }
  const bool written =
      std::fwrite(samples.data(), sizeof(float), samples.size(), player) == samples.size();
  return ::pclose(player) == 0 && written;
}

void cutOffInput() {
  const char* server = std::getenv("PULSE_SERVER");
  savedServer = server != nullptr ? server : "";
  ::setenv("PULSE_SERVER", "unix:/nonexistent/capture-contract/native", 1);
}

bool switchDefaultInput() {
  savedSink = pactl("get-default-sink");
  savedSource = pactl("get-default-source");
  addedModule = pactl("load-module module-null-sink sink_name=contract_second");
  if (addedModule.empty() || !sourceListed("contract_second.monitor")) {
    return false;
  }
  makeDefault("contract_second");
  return true;
}

void restoreDefaultInput() {
  pactl("set-default-sink " + savedSink);
  pactl("set-default-source " + savedSource);
  pactl("unload-module " + addedModule);
}

namespace {

// The session manager of the PipeWire server the test runs against: the one
// whose runtime folder is ours. A PulseAudio server has none.
pid_t sessionManager() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr) {
    return 0;
  }
  const std::string ours = std::string("XDG_RUNTIME_DIR=") + runtime;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "wireplumber") {
      continue;
    }
    std::ifstream environment(entry.path() / "environ", std::ios::binary);
    for (std::string variable; std::getline(environment, variable, '\0');) {
      if (variable == ours) {
        return static_cast<pid_t>(std::stol(pid));
      }
    }
  }
  return 0;
}

bool stoppedManager = false;

// PulseAudio: the default sink goes, and its monitor with it.
bool removeDefaultSink() {
  savedSink = pactl("get-default-sink");
  std::istringstream modules(pactl("list short modules"));
  for (std::string line; std::getline(modules, line);) {
    std::istringstream fields(line);
    std::string index;
    std::string name;
    fields >> index >> name;
    std::string arguments;
    std::getline(fields >> std::ws, arguments);
    if (name == "module-null-sink" &&
        (" " + arguments + " ").find(" sink_name=" + savedSink + " ") != std::string::npos) {
      removedModuleArguments = arguments;
      pactl("unload-module " + index);
      return true;
    }
  }
  return false;
}

}  // namespace

bool stopFlow() {
  if (const pid_t manager = sessionManager(); manager > 0) {
    stoppedManager = ::kill(manager, SIGKILL) == 0;
    return stoppedManager;
  }
  return removeDefaultSink();
}

void restoreFlow() {
  if (stoppedManager) {
    stoppedManager = false;
    // It ends by itself with its server.
    std::system("wireplumber >/dev/null 2>&1 &");
    unit_test::eventually([] { return sessionManager() > 0; }, 5s, 50ms);
    return;
  }
  pactl("load-module module-null-sink " + removedModuleArguments);
  sourceListed(savedSink + ".monitor");
  makeDefault(savedSink);
}

void restoreInput() {
  if (savedServer.empty()) {
    ::unsetenv("PULSE_SERVER");
  } else {
    ::setenv("PULSE_SERVER", savedServer.c_str(), 1);
  }
}

}  // namespace platform::contract
