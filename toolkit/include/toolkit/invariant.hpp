#pragma once

namespace brannix::tk {

// A broken invariant of the toolkit or of its user ends the process.
[[noreturn]] void die(const char* message);

}  // namespace brannix::tk
