#pragma once
// Commands over the native job registry shared by every kind of long job.

#include "commands/table.h"

namespace hx::commands {

// `cancel_trovel_native_job`
void register_native_job_commands(CommandTable& table);

}  // namespace hx::commands
