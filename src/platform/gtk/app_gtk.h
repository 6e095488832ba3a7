#pragma once
// The window shell on GTK 3 and WebKitGTK: builds the application from the
// builder and the manifest and runs the event loop on the calling (main)
// thread.
//
// Order: the single-instance check (a later start hands its arguments to the
// running instance and the call returns 0), the windows of the manifest
// (created hidden when the manifest says so, their pages loading), the setup
// step, then the event loop until the last window closes.

#include "platform/shell/app.h"

namespace hx::shell::gtk {

// Exit status: 0 after the last window closed or after handing over to the
// running instance; 101 when building fails or the setup step returns an
// error (with "Failed to setup app: <text>" on standard error).
int run(Builder builder, Manifest manifest, int argc, char** argv);

}  // namespace hx::shell::gtk
