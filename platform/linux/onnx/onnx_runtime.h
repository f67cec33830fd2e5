// platform/linux/onnx (platform::onnx): ONNX Runtime as the engines over
// sherpa-onnx share it, Whisper's and Piper's.
//
// How the engines that run on ONNX Runtime through sherpa-onnx set it up:
// the threads a model gets, and the session settings, which sherpa-onnx
// reads from a file named in its provider string.
//
// Threads: any; the settings file is made once.
#pragma once

#include <string>

namespace platform::onnx {

// Two threads where the machine has them, else one.
int threads();

// sherpa-onnx's provider: "cpu:" and a file of settings under which ONNX
// Runtime's threads wait for work without spinning (between pieces of work
// they would otherwise keep a core busy for nothing); plain "cpu", ONNX
// Runtime's own settings, without /proc.
std::string provider();

}  // namespace platform::onnx
