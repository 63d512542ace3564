/*
 * Closes any descriptor already held before taking the new one.
 */
#include "brannix-ui/owned_fd.hpp"

#include <unistd.h>

namespace brannix::ui {

void OwnedFd::reset(int fd) {
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = fd;
}

}  // namespace brannix::ui
