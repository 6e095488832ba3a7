#pragma once
// The speech library ends its whole process on some model files it cannot
// use (a valid ONNX file that is not a speech model makes it call exit), so a
// model the program has not loaded before is first loaded by a helper
// process, `halvex-speech-check`, installed beside the program: it creates
// the recogniser with the same configuration and decodes one second of
// silence. Only when that process comes back does the program load the
// model itself; a model that passed is not checked again in this run unless
// one of its files changes.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"

namespace hx::transcription {

inline constexpr const char* kSpeechCheckProgram = "halvex-speech-check";

// What the helper is asked: its arguments (the model kind first) and the
// files whose size and change time identify the model.
struct SpeechModelCheck {
  std::vector<std::string> args;
  std::vector<std::filesystem::path> files;
};

enum class SpeechModelVerdict {
  Loads,    // safe to load in this process
  Refused,  // the library declined the configuration (no recogniser)
  Fatal,    // loading it ends the process that tries
};

struct SpeechModelCheckOutcome {
  SpeechModelVerdict verdict = SpeechModelVerdict::Loads;
  std::string detail;  // for Fatal: "exit status 255", "signal 11"
};

// The helper's verdict, or why it could not be asked (helper missing or not
// started). Blocks until the helper ends.
Result<SpeechModelCheckOutcome> check_speech_model(const SpeechModelCheck& check);

// The arguments of the two kinds, as the helper reads them.
SpeechModelCheck parakeet_model_check(const std::vector<std::string>& paths, const std::string& provider,
                                      std::uint32_t threads);
SpeechModelCheck whisper_model_check(const std::string& encoder, const std::string& decoder, const std::string& tokens,
                                     const std::string& provider, const std::string& language);

// The helper's body: 0 when the recogniser was created and decoded silence
// (with or without a result), 3 when the library declined it, 2 for wrong
// arguments, 5 when the library cannot be opened.
int run_speech_model_check(const std::vector<std::string>& args);

}  // namespace hx::transcription
