// The terminal frontend on FINAL CUT: the event loop and the
// Controller's listeners.

#include <clocale>

#include "tui/final_cut_screen.hpp"
#include "tui/frontend.hpp"
#include "tui/post_queue.hpp"
#include "tui/state_posts.hpp"
#include "tui/terminal.hpp"
#include "tui/tui.hpp"

namespace brannix {

namespace {

// On TERM=linux the toolkit draws no underline: its own attribute string
// for the console leaves underline out, and the terminal description says
// underline does not go with colours. The action bar's shortcut letters
// would look like the rest of their label, although the console shows
// underline (as a colour of its own in text mode). So the console gets
// the attribute string of its terminal description back, underline kept.
void keep_underline_on_the_console() {
  if (!finalcut::FTermData::getInstance().getTermType().starts_with("linux"))
    return;
  constexpr int underline = 2;  // its bit in the "no colour video" mask
  auto& attributes = finalcut::FOptiAttr::getInstance();
  attributes.setNoColorVideo(finalcut::FTermcap::attr_without_color & ~underline);
  attributes.set_set_attributes(
      "\033[0;10%?%p1%t;7%;%?%p2%t;4%;%?%p3%t;7%;%?%p4%t;5%;%?%p5%t;2%;%?%p6%t;1%;m%?%p9%t\016%e\017%;");
}

// Runs a hook on the UI thread between events.
class TuiApplication : public finalcut::FApplication {
 public:
  using FApplication::FApplication;

  std::function<void()> between_events;

  // The toolkit sets the terminal up when the first view is shown.
  void initTerminal() override {
    FApplication::initTerminal();
    keep_underline_on_the_console();
  }

 protected:
  void processExternalUserEvent() override {
    if (between_events)
      between_events();
  }
};

}  // namespace

Result<void> run_tui(std::shared_ptr<Controller> controller) {
  TRY_VOID(find_terminal_description());
  auto terminal = TerminalDescriptors::attach("/dev/tty");
  if (!terminal)
    return fail("terminal: " + terminal.error());
  // Without a UTF-8 locale the toolkit drops every non-ASCII character;
  // its own set-up takes the locale from the environment again, which
  // names a UTF-8 one where the root has one (set_terminal_locale).
  std::setlocale(LC_ALL, "");

  auto posts = std::make_shared<PostQueue>();
  {
    char name[] = "brannixos-installer";
    char* argv[] = {name, nullptr};
    int argc = 1;
    TuiApplication app(argc, argv);
    FinalCutScreen screen(app);
    TuiFrontend frontend(controller, screen);
    screen.build(frontend);
    frontend.start();
    app.between_events = [&screen, &posts] {
      screen.in_one_frame([&] {
        screen.bury();
        posts->drain();
      });
    };

    // The listeners stay with the Controller after this frontend has
    // ended; by then the queue refuses their posts and the copies are
    // dropped.
    StatePosts states(posts);
    controller->subscribe(states.listener([target = &frontend](const InstallerState& copy) { target->refresh(copy); }));
    controller->on_exit([posts, target = &screen] { posts->post([target] { target->quit(); }); });
    // A hang-up ends this frontend alone, as a closed terminal would.
    controller->on_hang_up([posts, target = &screen] { posts->post([target] { target->quit(); }); });

    app.exec();
    states.close();
  }
  controller.reset();
  return {};
}

}  // namespace brannix
