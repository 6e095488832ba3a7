#pragma once
// The nine speech model commands of the transcription settings: status,
// download and delete of the Parakeet, Whisper and vocal-isolation models,
// each thin over the model managers.

#include "commands/table.h"

namespace hx::commands {

void register_speech_model_commands(CommandTable& table);

}  // namespace hx::commands
