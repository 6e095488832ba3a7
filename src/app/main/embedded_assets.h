#pragma once
// The web interface compiled into the program (a generated source, made from
// the built web interface at build time).

#include "platform/shell/assets.h"

namespace hx::app {

shell::AssetSet embedded_asset_set();

}  // namespace hx::app
