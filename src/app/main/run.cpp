#include "app/main/run.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "app/main/embedded_assets.h"
#include "app/manifest/manifest.h"
#include "app/navigation.h"
#include "app/second_instance.h"
#include "app/setup.h"
#include "commands/bridge.h"
#include "commands/router.h"
#include "infra/media/media_source.h"

#include "infra/model_cache/models_scheme.h"
#include "infra/update/pending_update.h"
#include "platform/credential_store.h"
#include "platform/gtk/app_gtk.h"
#include "platform/opener.h"
#include "platform/shell/window_scripts.h"
#include "video/jobs/registry.h"

namespace hx::app {
namespace {

constexpr std::size_t kStartupStack = 8 * 1024 * 1024;

// Events of the commands, to every web view of the application.
class AppEvents final : public platform::EventSink {
 public:
  explicit AppEvents(shell::App& app) : app_(app) {}
  void emit(std::string_view event, const json::Json& payload) override {
    std::string script = commands::event_script(event, payload);
    app_.run_on_main([&app = app_, script] {
      // An event for a page that is being replaced has no reader.
      if (auto main = app.window("main")) (void)main->eval(script);
    });
  }

 private:
  shell::App& app_;
};

struct StartupResult {
  std::optional<Result<shell::Manifest>> manifest;
};

void* build_manifest(void* data) {
  auto* result = static_cast<StartupResult*>(data);
  result->manifest = app_context(embedded_asset_set());
  if (!*result->manifest)
    std::fprintf(stderr, "thread 'app-context' stopped at src/app/bootstrap:91:14:\nbuilt-in value rejected: %s\n",
                 result->manifest->error().text.c_str());
  return nullptr;
}

}  // namespace

int run(int argc, char** argv) {
  shell::Builder builder;
  // 1. Logging: standard error only; every level passes (the core logger's rules).
  builder.log_targets = {shell::LogTarget::Stderr};
  // 2. Single instance.
  builder.single_instance = [](shell::App& app, std::vector<std::string> args, std::string cwd) {
    on_second_instance(app, args, cwd);
  };
  // 3., 4. Deep links and the updater read their settings from the manifest.
  builder.deep_link = true;
  builder.updater = true;
  // 5., 6. The file schemes of the page, answered on the blocking pool: media
  // sources, and model files verified against the model server's manifest.
  builder.schemes.emplace_back(std::string(infra::kMediaScheme), infra::handle_media_scheme_request);
  builder.schemes.emplace_back(std::string(infra::model_cache::kModelsScheme),
                               infra::model_cache::models_scheme_handler(infra::model_cache::ModelCache::global()));
  // 7. The navigation filter: outside addresses go to the system opener.
  std::shared_ptr<platform::Opener> opener = platform::system_opener();
  builder.plugins.push_back(shell::Plugin{"block-external-nav", [opener](shell::Window&, const shell::Url& url) {
                                            // The navigation is blocked either way; a link the system cannot open has
                                            // no one to tell.
                                            return on_webview_navigation(url, [&opener](const std::string& outside) {
                                              (void)opener->open_url(outside);
                                            });
                                          }});
  // 8. Managed state.
  auto jobs = std::make_shared<video::NativeJobRegistry>();
  builder.manage(jobs);
  auto pending_update = std::make_shared<infra::update::PendingUpdate>();
  builder.manage(pending_update);
  // 9. Dialogs and the opener.
  builder.dialog = true;
  builder.opener = true;
  // 10. The command handler and the setup step.
  auto router = std::make_shared<commands::Router>(commands::command_table());
  router->manage(jobs);
  router->manage(pending_update);
  auto bridge = std::make_shared<commands::Bridge>(router, std::string(kAppScheme) + "://localhost");
  builder.command_handler = [bridge](shell::IpcRequest request, std::function<void(shell::IpcResponse)> respond) {
    commands::WireRequest wire;
    wire.method = std::move(request.method);
    wire.uri = std::move(request.uri);
    wire.headers = std::move(request.headers);
    wire.body = std::move(request.body);
    wire.pending_body = std::move(request.pending_body);
    wire.from_main_view = request.from_main_view;
    wire.webview = std::make_shared<shell::WindowScripts>(std::move(request.window));
    bridge->handle(std::move(wire), [respond = std::move(respond)](commands::WireResponse r) {
      respond(shell::IpcResponse{r.status, std::move(r.headers), std::move(r.body)});
    });
  };
  builder.setup = [router, opener](shell::App& app) -> Status {
    router->set_app(commands::AppHandle{std::make_shared<AppEvents>(app), opener, platform::secret_service_store()});
    return setup_app(app, *router);
  };

  // 11. The manifest, on a start-up thread with an 8 MiB stack.
  StartupResult startup;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStartupStack);
  pthread_t thread;
  int err = pthread_create(&thread, &attr, build_manifest, &startup);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(err));
    return 101;
  }
  pthread_join(thread, nullptr);
  if (!startup.manifest || !*startup.manifest) {
    std::fprintf(stderr, "the generated application manifest failed during creation\n");
    return 101;
  }

  // 12., 13. Build the application and run its event loop.
  return shell::gtk::run(std::move(builder), std::move(**startup.manifest), argc, argv);
}

}  // namespace hx::app
