/*
 * Checks the structural parts of the element tree. add_if builds and destroys conditional
 * instances, and add_for repeats instances over a shared model. on_change handlers are checked, as
 * are key dispatch to the focused scope and how the window forgets destroyed focus and content.
 * The last test checks the text produced by dump_tree. Conditions, models and handlers are
 * evaluated only when window->update() runs, so every test changes its inputs and then calls
 * update before checking.
 */
#include <gtest/gtest.h>

#include "test_window.hpp"

namespace brannix::tk {
namespace {

using testing::make_window;

// The static counters record how many Counters have been built and how many are still alive. Tests
// reset them before counting.
struct Counter : Element {
  static inline int made = 0;
  static inline int alive = 0;
  Property<int> value;
  Counter() : Element("Counter") {
    ++made;
    ++alive;
  }
  ~Counter() override { --alive; }
};

TEST(Conditional, BuildsAFreshInstanceEachTimeItsConditionTurnsTrue) {
  auto window = make_window();
  Element root;
  window->set_content(&root);
  bool shown = false;
  auto& slot = add_if(
      root, [&] { return shown; }, [] { return std::make_unique<Counter>(); });
  // The counters are reset only after add_if, so they count only what later updates build.
  Counter::made = Counter::alive = 0;
  window->update();
  EXPECT_EQ(slot.instance(), nullptr);
  shown = true;
  window->update();
  ASSERT_NE(slot.instance(), nullptr);
  // Setting 7 here lets the later check of 0 prove that the rebuilt instance is new.
  static_cast<Counter*>(slot.instance())->value = 7;
  window->update();
  EXPECT_EQ(Counter::made, 1);  // staying true keeps the instance
  shown = false;
  window->update();
  EXPECT_EQ(Counter::alive, 0);
  shown = true;
  window->update();
  EXPECT_EQ(Counter::made, 2);
  EXPECT_EQ(static_cast<Counter*>(slot.instance())->value(), 0);  // no state carried over
}

TEST(Repeater, FollowsTheModelLengthAndReadsReplacedRows) {
  auto window = make_window();
  Element root;
  window->set_content(&root);
  Model<std::string> rows = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"a", "b"});
  std::vector<Text*> texts;
  auto& repeater = add_for<std::string>(
      root, [&] { return rows; },
      [&](int index, auto row) {
        auto text = std::make_unique<Text>();
        // The position comes from the row index, so the third row lands at 11 * 2 = 22.
        text->y = 11.f * index;
        // The text is bound to the row rather than copied, so replacing a model of the same length
        // updates the text without rebuilding.
        text->text.bind(row);
        texts.push_back(text.get());
        return text;
      });
  window->update();
  ASSERT_EQ(repeater.instance_count(), 2u);
  EXPECT_EQ(texts[1]->text(), "b");

  rows = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"x", "y"});
  window->update();
  // texts grows only when the factory runs, so a size of 2 means no row was rebuilt.
  EXPECT_EQ(texts.size(), 2u);  // same length: the instances stay
  EXPECT_EQ(texts[0]->text(), "x");

  rows = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"x", "y", "z"});
  window->update();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[2]->y(), 22);
  // A null model yields no instances.
  rows = nullptr;
  window->update();
  EXPECT_EQ(repeater.instance_count(), 0u);
}

TEST(ChangeHandler, RunsOnlyWhenTheWatchedValueDiffers) {
  auto window = make_window();
  Element root;
  window->set_content(&root);
  Property<int> source{3};
  std::vector<int> seen;
  // The first update records 3 without calling the handler. Setting 3 again is no change. 5 fires.
  // 4 and then 5 between two updates leave the value equal to the last one seen, so nothing fires.
  // 1 fires.
  root.on_change<int>([&] { return source(); }, [&](const int& value) { seen.push_back(value); });
  window->update();
  EXPECT_TRUE(seen.empty());  // the first look only records
  source = 3;
  window->update();
  EXPECT_TRUE(seen.empty());
  source = 5;
  window->update();
  source = 4;
  source = 5;  // back to the value seen last before the update
  window->update();
  source = 1;
  window->update();
  EXPECT_EQ(seen, (std::vector<int>{5, 1}));
}

// A mirror like the root's scroll limits: a handler copies a page's output
// into the root, and the instance created by the same update is seen.
TEST(ChangeHandler, MirrorsAnOutputOfAConditionalInstance) {
  auto window = make_window();
  Element root;
  window->set_content(&root);
  Property<int> screen{0};
  Property<int> mirrored{0};
  Property<int> page_output{9};
  Counter* page = nullptr;
  add_if(
      root, [&] { return screen() == 2; },
      [&] {
        auto made = std::make_unique<Counter>();
        made->value.bind([&] { return page_output(); });
        page = made.get();
        // A handler's first look only records, so the starting value of 9 is copied here, when the
        // instance is created.
        mirrored = made->value();
        made->on_change<int>([p = made.get()] { return p->value(); }, [&](const int& v) { mirrored = v; });
        return made;
      });
  screen = 2;
  window->update();
  EXPECT_EQ(mirrored(), 9);
  page_output = 4;
  window->update();
  EXPECT_EQ(mirrored(), 4);
  screen = 0;
  page_output = 1;
  window->update();
  // Once the page is destroyed, its handler is gone, and later page output no longer reaches
  // mirrored.
  EXPECT_EQ(mirrored(), 4);  // the copy keeps its last value
  (void)page;
}

TEST(Window, KeysGoToTheFocusScopeThatAcceptsOrRejects) {
  auto window = make_window();
  FocusScope scope;
  window->set_content(&scope);
  // Nothing has focus yet, so the key is rejected.
  EXPECT_EQ(window->dispatch_key_pressed("a"), EventResult::reject);  // no focus yet
  window->set_focus(&scope);
  std::vector<std::string> keys;
  scope.key_pressed = [&](const KeyEvent& event) {
    keys.push_back(event.text);
    return event.text == "\n" ? EventResult::accept : EventResult::reject;
  };
  EXPECT_EQ(window->dispatch_key_pressed("\n"), EventResult::accept);
  // The handler still sees the rejected key, which is why it shows up in keys.
  EXPECT_EQ(window->dispatch_key_pressed("\uF703"), EventResult::reject);
  EXPECT_EQ(window->dispatch_key_released("\n"), EventResult::reject);  // no release handler
  scope.enabled = false;
  // A disabled scope is not asked at all, so keys gets no third entry.
  EXPECT_EQ(window->dispatch_key_pressed("\n"), EventResult::reject);
  EXPECT_EQ(keys, (std::vector<std::string>{"\n", "\uF703"}));
}

TEST(Window, ForgetsAFocusScopeThatIsDestroyed) {
  auto window = make_window();
  Element root;
  window->set_content(&root);
  bool shown = true;
  add_if(
      root, [&] { return shown; },
      [&] {
        auto scope = std::make_unique<FocusScope>();
        // Focus is set from inside the factory while update is running.
        window->set_focus(scope.get());
        scope->key_pressed = [](const KeyEvent&) { return EventResult::accept; };
        return scope;
      });
  window->update();
  EXPECT_EQ(window->dispatch_key_pressed("x"), EventResult::accept);
  shown = false;
  window->update();
  // When the conditional scope is destroyed, the window's focus is cleared.
  EXPECT_EQ(window->focus(), nullptr);
  EXPECT_EQ(window->dispatch_key_pressed("x"), EventResult::reject);
}

TEST(Window, ForgetsContentThatIsDestroyed) {
  auto window = make_window();
  {
    Element root;
    window->set_content(&root);
    EXPECT_EQ(root.window(), window.get());
  }
  // Destroying the content clears the window's pointer to it, and the update that follows runs on
  // an empty window.
  EXPECT_EQ(window->content(), nullptr);
  window->update();
}

TEST(Dump, ShowsKindSnappedRectangleColourAndText) {
  auto window = make_window(256, 144);
  Element root("Page");
  root.width = 256;
  root.height = 144;
  window->set_content(&root);
  auto& box = root.add<Rectangle>();
  box.x = 4;
  box.y = 70.5;
  box.width = 248;
  box.height = 3;
  box.background = Color{0xffffffff};
  box.clip = true;
  auto& label = box.add<Text>();
  label.x = 2;
  label.text = "say \"hi\"\nbye";
  auto& hidden = root.add<Rectangle>();
  hidden.visible = false;
  hidden.add<Text>().text = "never listed";
  auto& bar = root.add<Rectangle>();
  bar.border_width = 1;
  bar.border_color = black;
  add_if(
      root, [] { return true; },
      [] {
        auto image = std::make_unique<Image>();
        image->source = std::make_shared<const AlphaImage>(AlphaImage{2, 1, {255, 77}});
        return image;
      });
  window->update();
  // Each line gives the kind, the snapped window position and size, the colour, and then any
  // flags. The box's y of 70.5 shows as 71, and the label's x is 4 + 2 = 6. Quotes and the newline
  // are escaped. The hidden rectangle is listed, but its child text is not. The first line shows
  // the window background and its default font.
  EXPECT_EQ(window->dump_tree(),
            "Window 0,0 256x144 #ffffffff font \"Brannix Pixel\" 16\n"
            "  Page 0,0 256x144\n"
            "    Rectangle 4,71 248x3 #ffffffff clip\n"
            "      Text 6,71 0x0 #ff000000 \"say \\\"hi\\\"\\nbye\"\n"
            "    Rectangle 0,0 0x0 #00000000 hidden\n"
            "    Rectangle 0,0 0x0 #00000000 border 1 #ff000000\n"
            "    Image 0,0 0x0 #ff000000 image 2x1\n");
}

}  // namespace
}  // namespace brannix::tk
