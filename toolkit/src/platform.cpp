#include "toolkit/invariant.hpp"
#include "toolkit/platform.hpp"

namespace brannix::tk {

namespace {

// Lives until the process ends, like every window it hands out; never
// destroyed, so no exit-time order matters.
Platform*& installed() {
  static Platform* platform = nullptr;
  return platform;
}

}  // namespace

void set_platform(std::unique_ptr<Platform> platform) {
  if (installed())
    die("the UI platform is already installed; it can be installed once per process");
  if (!platform)
    die("no platform given to install");
  installed() = platform.release();
}

Result<Platform*> platform() {
  if (!installed())
    return std::unexpected(std::string("no UI platform is installed"));
  return installed();
}

}  // namespace brannix::tk
