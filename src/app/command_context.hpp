#pragma once
// What a command body receives besides its decoded arguments.
#include "app/app_handle.hpp"
#include "app/build_settings.hpp"
#include "app/platform_set.hpp"
#include "app/state.hpp"
#include "core/runtime.hpp"

namespace cvx::app {

struct CommandContext {
    BuildSettings settings;
    Runtime& runtime;
    AppState& state;
    AppHandle& app;
    Platform platform;
};

}  // namespace cvx::app
