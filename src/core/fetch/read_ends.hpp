#pragma once

// What ends a read besides the data running out: a deadline, and the
// record of what ends one document's read, handed to each read with its
// location so that which reads a bound ends shows at the call.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace brannix {

class Stop;

// When a whole download must have ended, and what its failure then says.
struct FetchDeadline {
  std::chrono::steady_clock::time_point at;
  std::string cause;  // "took longer than 30 s"

  [[nodiscard]] bool passed() const { return std::chrono::steady_clock::now() >= at; }
};

// What ends one document's read besides the document's own bound: the
// operation's stop, and a bound the document shares with others (the
// network sources of one catalog query together), each when there is one.
// The shared bound ends only what is read from the network: a read in
// progress when it passes ends with its cause, a later one fails at once
// and sends nothing. A read not handed it is not bound by it.
struct ReadEnds {
  Stop* stop = nullptr;
  std::optional<FetchDeadline> shared_bound;

  // These ends, and from now on a bound of `bound` shared by every read
  // handed the result, with the cause "{what} took longer than {bound}". A
  // shared bound these ends have already that comes first stays the one
  // that holds.
  [[nodiscard]] ReadEnds sharing_bound(std::chrono::milliseconds bound, std::string_view what) const;
};

}  // namespace brannix
