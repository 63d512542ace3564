#pragma once

// Knobs of the shared HTTP agent that only tests turn: a shorter idle read
// timeout, a shorter bound on a whole document, and a certificate
// authority file for a test server's own certificate. Production never
// calls these.

#include <chrono>
#include <string>

namespace brannix {

inline constexpr std::chrono::milliseconds default_read_timeout{30'000};
inline constexpr std::chrono::milliseconds default_connect_timeout{10'000};

// A document (a listing page, a catalog, a manifest, a layout) is read
// whole within the read timeout's time; an artifact has no such bound.
inline constexpr std::chrono::milliseconds default_document_timeout = default_read_timeout;

void set_http_read_timeout(std::chrono::milliseconds timeout);
void set_http_document_timeout(std::chrono::milliseconds timeout);
// Empty: the system's trust store.
void set_http_ca_file(std::string path);

}  // namespace brannix
