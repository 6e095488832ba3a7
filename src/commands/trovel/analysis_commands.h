#pragma once
// The smart-crop analysis job (`start_trovel_winml_analysis`): registers a
// native job, answers at once and runs the analysis of one range of one video
// on the blocking pool. The page gets the run's progress and sample chunks,
// then exactly one result or one error, or nothing after a cancel; the job
// identifier is free again when the job ends.

#include <filesystem>
#include <optional>

#include "commands/table.h"
#include "core/result.h"

namespace hx::commands {

// Tests point the analysis at a resource folder of their own; none restores
// the program's.
void set_analysis_resource_dir_for_testing(std::optional<std::filesystem::path> dir);

void register_trovel_analysis_commands(CommandTable& table);

}  // namespace hx::commands
