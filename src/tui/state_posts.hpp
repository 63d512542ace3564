#pragma once

// The state copies for the terminal UI thread. A log growing by hundreds
// of lines a second sends as many copies, and the screen only needs the
// newest: only it waits, and one post at a time takes it to the UI thread.

#include <functional>
#include <memory>

#include "core/base/newest_value.hpp"
#include "core/controller/controller.hpp"
#include "tui/post_queue.hpp"

namespace brannix {

class StatePosts {
 public:
  explicit StatePosts(std::shared_ptr<PostQueue> posts) : posts_(std::move(posts)) {}

  // The Controller's listener: the copy becomes the newest, and when none
  // was waiting a post takes it to `refresh` on the UI thread. It stays
  // with the Controller after the frontend has ended.
  [[nodiscard]] StateListener listener(std::function<void(const InstallerState&)> refresh) const;

  // The frontend has ended: the queue refuses every post, and what waits
  // and every later copy are dropped.
  void close();

 private:
  std::shared_ptr<PostQueue> posts_;
  std::shared_ptr<NewestValue<InstallerState>> newest_ = std::make_shared<NewestValue<InstallerState>>();
};

}  // namespace brannix
