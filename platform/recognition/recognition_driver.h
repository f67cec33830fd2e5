// The speech recognizer, request and task of the platform seam, for any
// engine that implements SpeechDecoder. The driver owns everything the host
// can observe: the request's hand-over from the capture thread, conversion to
// the engine's rate, phrases, the segment cap, when results are delivered,
// formatting, cancel, and the report of lost audio input.
#pragma once

#include <memory>

#include "platform/recognition/speech_decoder.h"
#include "platform/speech_recognition.h"
#include "platform/transcripts/transcript_format.h"

namespace platform::recognition {

// A request that takes captured buffers from the moment capture runs.
std::shared_ptr<SpeechAudioBufferRecognitionRequest> makeRequest();

// A recognizer on a model that was found, whose results `formatter` writes.
// It starts loading the model in the background and is available at once;
// its tasks wait for the model, and report one error when it fails to load.
std::unique_ptr<SpeechRecognizer> makeRecognizer(
    std::unique_ptr<SpeechModel> model,
    std::unique_ptr<transcripts::TranscriptFormatter> formatter);

}  // namespace platform::recognition
