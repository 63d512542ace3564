#pragma once

// Properties and callbacks of toolkit elements and components.
//
// A property holds either a value or a binding (a function of other
// properties). Bindings are evaluated on every read, so a binding always
// sees the current values it depends on; nothing has to be marked dirty.
// A property that was set or bound by its user is "explicit": layouts place
// only the geometry that nobody set.

#include <functional>
#include <utility>

namespace brannix::tk {

template <class T>
class Property {
 public:
  Property() = default;
  Property(T initial) : stored(std::move(initial)) {}
  Property(const Property&) = delete;
  Property& operator=(const Property&) = delete;

  [[nodiscard]] T get() const { return binder ? binder() : stored; }
  [[nodiscard]] T operator()() const { return get(); }

  // Replaces any binding.
  void set(T value) {
    binder = nullptr;
    stored = std::move(value);
    explicitly = true;
  }
  Property& operator=(T value) {
    set(std::move(value));
    return *this;
  }

  // The property follows `binding` from now on.
  void bind(std::function<T()> binding) {
    binder = std::move(binding);
    explicitly = true;
  }

  [[nodiscard]] bool is_bound() const { return static_cast<bool>(binder); }
  [[nodiscard]] bool is_explicit() const { return explicitly; }

  // A value computed by a layout: taken only when the user gave none.
  void assign_implicit(T value) {
    if (!explicitly)
      stored = std::move(value);
  }

 private:
  T stored{};
  std::function<T()> binder;
  bool explicitly = false;
};

// A callback a component invokes and its user handles; invoking one
// without a handler does nothing.
template <class... Args>
class Callback {
 public:
  void set_handler(std::function<void(Args...)> handler) { function = std::move(handler); }
  [[nodiscard]] bool has_handler() const { return static_cast<bool>(function); }
  void operator()(Args... args) const {
    if (function)
      function(args...);
  }

 private:
  std::function<void(Args...)> function;
};

}  // namespace brannix::tk
