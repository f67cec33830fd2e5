// platform/linux/offline (platform::offline): the hub's Whisper and
// Moonshine models as a window recognition engine: the model found for a
// locale and loaded in a child (this file), and sherpa-onnx's offline
// recognizer over it, its calls alone (sherpa_onnx_decoder.h).
//
// A locale's model, as voicelines-models made it for sherpa-onnx
// (hub_models.h finds it), loaded and decoding in a child process of its
// own with sherpa_onnx_decoder.h's calls: files from a user's cache may be
// damaged, and the engine must not take this process down with them.
//
// Threads: a model is found on the main queue and loaded on the driver's
// loading thread; the child decodes on its own threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/recognition/speech_decoder.h"

namespace platform::offline {

// The model for a locale, or null when none is ready.
std::unique_ptr<recognition::SpeechModel> findModelFor(const std::string& localeIdentifier);

// In the child: the decoder a recipe of this engine's names, or none when
// the recipe is another engine's (std::nullopt) or the model cannot be
// loaded (an empty LoadedDecoder).
std::optional<recognition::LoadedDecoder> loadFromRecipe(std::string_view recipe);

}  // namespace platform::offline
