// The life cycle's launcher over the real process launcher (launcher.h).
#pragma once

#include <memory>

#include "router/plugin/lifecycle.h"

namespace plugin {

// Starts plugin processes with runPlugin and stops them with killPlugin.
// Thread-safe; holds nothing.
std::unique_ptr<Launcher> NewProcessLauncher();

}  // namespace plugin
