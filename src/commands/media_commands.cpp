/*
 * Registers one file path and builds its addresses from the same registration token.
 */
#include "commands/media_commands.h"

#include "core/log.h"
#include "infra/media/media_server.h"
#include "infra/media/media_source.h"

namespace hx::commands {

void register_media_commands(CommandTable& table) {
  table.add_sync("register_media_source", [](const Call& call) -> Reply {
    auto path = HX_TRY(call.args().req<std::string>("path"));
    auto registration = HX_TRY(infra::register_media_path(path));
    json::Json answer = json::Json::object();
    answer["url"] = infra::media_url(registration.token);
    // A server that cannot start is logged and not returned as an error, because the registration
    // has already succeeded and `url` is in the answer.
    if (auto server = infra::MediaServer::shared()) {
      answer["playbackUrl"] = (*server)->playback_url(registration.token);
    } else {
      log::warn("app_lib::commands::media", "media server unavailable: {}", server.error().text);
    }
    return answer;
  });
}

}  // namespace hx::commands
