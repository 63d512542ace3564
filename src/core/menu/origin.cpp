/*
 * Turns an Origin into its user-facing label, adding the medium's name for Media; an out-of-range
 * kind falls back to "server".
 */
#include "core/menu/origin.hpp"

#include <fmt/format.h>

namespace brannix {

std::string origin_label(const Origin& origin) {
  switch (origin.kind) {
    case OriginKind::Server:
      return "server";
    case OriginKind::Media:
      return fmt::format("media {}", origin.name);
    case OriginKind::Local:
      return "local";
  }
  return "server";
}

}  // namespace brannix
