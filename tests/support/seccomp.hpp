#pragma once

// A seccomp filter for the calling process, to make the kernel refuse a
// call the way a sandbox or an older kernel would. Install it only in a
// child the test forks for it: it holds for good, and for every thread.

#include <sys/prctl.h>

#include <cstdint>
#include <iterator>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>

namespace brannix::test {

#if defined(__x86_64__)
inline constexpr std::uint32_t native_audit_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr std::uint32_t native_audit_arch = AUDIT_ARCH_AARCH64;
#endif

// False when the kernel took no filter (the emulator takes none).
template <std::size_t N>
bool install_seccomp_filter(sock_filter (&program)[N]) {
  const sock_fprog filter{static_cast<unsigned short>(N), program};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

}  // namespace brannix::test
