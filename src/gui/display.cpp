/*
 * Reports a display when the host's /dev/dri holds an entry whose name starts with "card".
 */
#include <dirent.h>

#include <memory>
#include <string_view>

#include "core/base/host_paths.hpp"
#include "gui/gui.hpp"

namespace brannix {

bool drm_device_present() {
  const std::string path = host_paths().real("/dev/dri");
  std::unique_ptr<DIR, int (*)(DIR*)> directory(opendir(path.c_str()), closedir);
  // A missing or unreadable directory counts as no display; closedir runs on every return through
  // the unique_ptr.
  if (!directory)
    return false;
  while (const dirent* entry = readdir(directory.get())) {
    if (std::string_view(entry->d_name).starts_with("card"))
      return true;
  }
  return false;
}

}  // namespace brannix
