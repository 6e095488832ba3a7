#pragma once
// Temporary XDG folders for the speech model managers, with none of their
// environment variables set.

#include <filesystem>

#include "support/test_support.h"

namespace hx::test {

struct ModelHome {
  FakeHome home;
  ScopedEnv parakeet_env{"PARAKEET_MODEL_DIR", std::nullopt};
  ScopedEnv sherpa_env{"SHERPA_ONNX_MODEL_DIR", std::nullopt};
  ScopedEnv vocals_env{"HALVEX_VOCALS_MODEL_DIR", std::nullopt};
  ScopedEnv demucs_env{"HALVEX_DEMUCS_MODEL_DIR", std::nullopt};
  // The application data folder's "models" folder.
  std::filesystem::path models = home.data_home() / "com.halvex.app" / "models";
};

}  // namespace hx::test
