/*
 * Wraps a GuiSession built for the board's devices in a GuiFrontend, so preparing the GUI and
 * running it can happen separately; run_gui does both in one step.
 */
#include "gui/glue/session.hpp"
#include "gui/gui.hpp"

namespace brannix {

struct GuiFrontend::Prepared {
  std::unique_ptr<GuiSession> session;
};

GuiFrontend::GuiFrontend(std::unique_ptr<Prepared> prepared) : prepared(std::move(prepared)) {}
GuiFrontend::GuiFrontend(GuiFrontend&&) noexcept = default;
GuiFrontend& GuiFrontend::operator=(GuiFrontend&&) noexcept = default;
GuiFrontend::~GuiFrontend() = default;

Result<GuiFrontend> GuiFrontend::create(std::shared_ptr<Controller> controller) {
  auto session = GuiSession::create(std::move(controller), GuiDevices::board());
  if (!session)
    return fail(session.error());
  return GuiFrontend(std::make_unique<Prepared>(Prepared{std::move(*session)}));
}

Result<void> GuiFrontend::run() {
  // The loop consumes the GUI: leaving it closes the panel and the buttons.
  std::unique_ptr<GuiSession> session = std::move(prepared->session);
  return session->run();
}

Result<void> run_gui(std::shared_ptr<Controller> controller) {
  auto gui = GuiFrontend::create(std::move(controller));
  if (!gui)
    return fail(gui.error());
  return gui->run();
}

}  // namespace brannix
