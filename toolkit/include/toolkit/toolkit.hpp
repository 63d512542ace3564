#pragma once

// brannix::tk, the small declarative UI toolkit of the on-device interface.
//
// Usage:
//   - A component is a C++ class derived from an element (tk::Element, or a
//     layout or rectangle when that is its root), named by the kind string
//     it passes to the base ("TabButton"). Its input properties are public
//     tk::Property<T> members, its outputs are properties it binds itself,
//     its callbacks tk::Callback<Args...> members. The constructor builds
//     the children:
//         auto& edge = add<tk::Rectangle>();
//         edge.x = 3; edge.height = 1;
//         edge.width.bind([this] { return width() - 6; });
//         edge.background.bind([this] { return enabled() ? tk::black : grey; });
//   - Bindings are plain functions evaluated on every read; they capture
//     the component (or the root window) whose properties they read.
//   - tk::add_if(parent, condition, factory) adds a child that gets a fresh
//     instance from `factory` each time `condition` becomes true and is
//     destroyed when it becomes false. tk::add_for<Row>(parent, model,
//     factory) adds one instance per row of a tk::Model<Row>
//     (shared_ptr<const vector<Row>>); the factory gets the index and a
//     getter for the current row.
//   - element.on_change<T>(watched, handler) runs `handler` when `watched`
//     differs from the value it gave last time (the first look records).
//   - tk::VerticalLayout / tk::HorizontalLayout place their children (see
//     BoxLayout). A cell's constraints come from the element (texts measure
//     themselves, images have their size), an explicit width/height fixes
//     an axis, and min_/preferred_/max_width|height and *_stretch override.
//     Outside layouts geometry is exactly what is set or bound (default 0).
//   - The window: tk::Window::create(tk::RepaintMode::full_repaint),
//     set_size, register_font (pixel_fonts::*), default_font_family/size,
//     set_content(root element), set_focus(scope). update() creates and
//     destroys instances, lays out and runs change handlers until stable;
//     key dispatch and drawing call it. dump_tree() prints one line per
//     element: kind, window rectangle in pixels, colour, text.
//   - Drawing: window.request_redraw(); window.draw_if_needed([&](auto& r) {
//     r.render(std::span<Pixel>, stride); }) with a pixel type that has
//     blend(PremultipliedColor) and static blend_span(span, colour).
//   - Geometry is float logical pixels; edges snap to pixels by tk::snap
//     (floor(v + 0.5), in window coordinates).

#include "toolkit/color.hpp"
#include "toolkit/element.hpp"
#include "toolkit/fonts.hpp"
#include "toolkit/invariant.hpp"
#include "toolkit/platform.hpp"
#include "toolkit/property.hpp"
#include "toolkit/render.hpp"
#include "toolkit/window.hpp"
