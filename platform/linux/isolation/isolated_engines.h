// Speech engines that each run in a child process of their own, for engines
// a text may crash: the synthesis driver sees stand-ins that hand each text
// to the child and its audio back, and what the engine does there (crash,
// abort, spin) costs only the text it was speaking. A fresh child serves the
// next one. What the engine writes to its standard error goes nowhere and
// costs nothing: a warning is no fault.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/linux/isolation/child_process.h"
#include "platform/synthesis/speech_engine.h"

namespace platform::isolation {

// One engine, and the argument a child is started with to serve it.
struct EngineKind {
  const char* role;
  std::unique_ptr<synthesis::SpeechEngine> (*make)();
  // Each part of audio, and the end of a text, comes within this much of the
  // engine's work, and the child takes each message within as much.
  Patience speaking;
  // Whether the engine may run in this process where no child can start:
  // not one that writes to its standard error, which this process never
  // does.
  bool inThisProcessToo = true;
};

// Starts a child for each kind, all at once, and hands `publish` a stand-in
// for each, by its number among the kinds, as soon as that child has said
// what it serves within `loading`: null for one that did not. Returns once
// each has answered or failed. Where no child can be started
// (ChildProcess::canStart), hands it each engine made in this process
// instead, or null for a kind that may not run here.
void startEnginesInChildProcesses(const std::vector<EngineKind>& kinds,
                                  const synthesis::Publish& publish, Patience loading);

// When this process is a child started for one of the kinds, serves that
// engine and ends, never returning; otherwise returns at once. Called first
// in main, before any thread starts.
void serveEngineIfChild(int argc, char** argv, const std::vector<EngineKind>& kinds);

}  // namespace platform::isolation
