// Loads one speech model in a process of its own for the desktop program
// (transcription/speech_model_check.h); the exit status is the verdict.

#include <string>
#include <vector>

#include "transcription/speech_model_check.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return hx::transcription::run_speech_model_check(args);
}
