#pragma once
// A stand-in speech recogniser for the program's own end-to-end runs, where
// no speech model can be had: it "hears" one word in every half second of
// audio that is not near silence. Only test builds (HALVEX_BUILD_TESTS, not
// Release) can choose it, and only when the environment says both
// HALVEX_AUTOMATION=1 and HALVEX_SPEECH_RECOGNIZER=fake.

#include <filesystem>
#include <optional>

#include "transcription/parakeet_probe.h"

namespace hx::transcription {

// Every decode of audio that is not silent first reads one byte from `gate`
// when it names a FIFO, so a test decides when each chunk is done; the probe's
// silence passes without it.
RecognizerFactory fake_recognizer_factory(std::optional<std::filesystem::path> gate);

// The fake factory when the build and the environment ask for it
// (HALVEX_SPEECH_GATE naming the gate), else none.
std::optional<RecognizerFactory> fake_recognizer_from_environment();

}  // namespace hx::transcription
