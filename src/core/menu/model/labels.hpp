#pragma once

// The texts both frontends show beside the menu.

#include <string>

#include "core/storage/storage.hpp"

namespace brannix {

// "{path} [{kind}] {size} — {model}".
[[nodiscard]] std::string target_summary(const StorageDevice& device);

}  // namespace brannix
