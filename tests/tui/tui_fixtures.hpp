#pragma once

// Small navigation stacks for the terminal frontend's tests.

#include <cstddef>

#include "core/menu/model/menu.hpp"

namespace brannix::test {

// The main screen with one screen of `kind` above it, its cursor at `cursor`.
inline NavStack stack_at(MenuScreen::Kind kind, std::size_t cursor) {
  NavStack nav;
  nav.apply(NavOutcome::push(MenuScreen{kind, {}}));
  nav.set_cursor(cursor);
  return nav;
}

}  // namespace brannix::test
