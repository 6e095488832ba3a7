#include "commands/update_commands.h"

#include <memory>
#include <optional>
#include <utility>

#include "commands/bridge.h"
#include "infra/update/pending_update.h"

namespace hx::commands {
namespace {

using infra::update::Update;
using infra::update::UpdaterConfig;

// A channel id: a non-empty text or a whole number.
Result<std::string> read_channel(const json::Json& value) {
  if (value.is_string() && !value.get<std::string>().empty()) return value.get<std::string>();
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return std::to_string(value.get<std::int64_t>());
  return fail(json::invalid_type(value, "a channel id (a non-empty string or a whole number)"));
}

Reply check_for_app_update(const Call& call, const UpdaterConfig& config) {
  auto pending = HX_TRY(call.pending_update());
  // The request runs with no lock held; only the result is stored.
  auto found = HX_TRY(infra::update::check_for_update(config));
  std::optional<json::Ordered> info;
  if (found) info = found->info();
  pending->replace(std::move(found));
  if (!info) return Answer{};
  return Answer(std::move(*info));
}

std::string channel_event(const std::string& channel_id);

Reply install_app_update(const Call& call) {
  auto channel = HX_TRY(call.args().with("onEvent", read_channel));
  auto pending = HX_TRY(call.pending_update());
  std::optional<Update> update = pending->take();
  if (!update) return fail("There is no pending update to install");

  std::shared_ptr<platform::ScriptEvaluator> view = call.webview();
  std::string event = channel_event(channel);
  auto listener = [view, event](const json::Json& message) {
    // A view that refuses the script misses this message; the download goes on.
    if (view) (void)view->evaluate(event_script(event, message));
  };
  HX_TRY_STATUS(infra::update::install_update(*update, listener));
  // Only reached where starting the installer does not end the program.
  return Answer{};
}

// The host event name of one page channel.
std::string channel_event(const std::string& channel_id) { return "channel:" + channel_id; }

}  // namespace

void register_update_commands(CommandTable& table, UpdaterConfig config) {
  auto shared = std::make_shared<const UpdaterConfig>(std::move(config));
  // Both bodies wait on the network, so they run on the blocking pool.
  table.add_blocking("check_for_app_update",
                     [shared](const Call& call) { return check_for_app_update(call, *shared); });
  table.add_blocking("install_app_update", install_app_update);
}

}  // namespace hx::commands
