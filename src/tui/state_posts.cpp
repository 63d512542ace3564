/*
 * Coalesces copies: each listener call stores the newest and posts only when put reports none
 * waiting, so one post delivers the latest.
 */
#include "tui/state_posts.hpp"

#include <utility>

namespace brannix {

StateListener StatePosts::listener(std::function<void(const InstallerState&)> refresh) const {
  return [posts = posts_, newest = newest_, refresh = std::move(refresh)](InstallerState copy) {
    if (newest->put(std::move(copy)))
      posts->post([newest, refresh] {
        if (auto latest = newest->take())
          refresh(*latest);
      });
  };
}

void StatePosts::close() {
  posts_->close();
  newest_->close();
}

}  // namespace brannix
