#pragma once
// Running the window shell with a test page: the page's assets compressed as
// the embedded set stores them, and a run that ends when the main view's web
// process ends or when the page takes too long.

#include <brotli/encode.h>
#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/gtk/app_gtk.h"
#include "platform/shell/app.h"

namespace hx::test {

inline std::vector<std::uint8_t> brotli(const std::string& text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

// For the setup step: ends the run when the main view's web process ends
// (after telling `ended`) or after `seconds`, so a page that never reports
// ends the test instead of hanging it.
inline void end_run_on_failure_or_timeout(shell::App& app, std::function<void(shell::ProcessFailedKind)> ended,
                                          unsigned seconds) {
  (void)app.window("main")->with_webview([ended](shell::PlatformWebview& w) {
    (void)w.add_process_failed_handler([ended](shell::ProcessFailedKind k) {
      ended(k);
      gtk_main_quit();
    });
  });
  g_timeout_add_seconds(
      seconds,
      [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

// Runs the shell until its window closes; the exit status.
inline int run_shell(shell::Builder builder, shell::Manifest manifest) {
  char arg0[] = "halvex-test";
  char* argv[] = {arg0, nullptr};
  return shell::gtk::run(std::move(builder), std::move(manifest), 1, argv);
}

}  // namespace hx::test
