#include "core/menu/model/labels.hpp"

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/menu/texts.hpp"

namespace brannix {

std::string target_summary(const StorageDevice& device) {
  return fmt::format("{} [{}] {} — {}", replace_control_chars(device.path), device.kind.label(),
                     format_size(device.size), replace_control_chars(device.model));
}

}  // namespace brannix
