#pragma once
// The desktop program's assembly: registrations in their fixed order, the
// manifest built on a start-up thread with an 8 MiB stack, then the window
// shell's event loop.

namespace hx::app {

// The process exit status.
int run(int argc, char** argv);

}  // namespace hx::app
