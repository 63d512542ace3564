#pragma once

// A seccomp filter for the calling process, to make the kernel refuse a
// call the way a sandbox or an older kernel would. Install it only in a
// child the test forks for it: it holds for good, and for every thread.

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>

namespace brannix::test {

#if defined(__x86_64__)
inline constexpr std::uint32_t native_audit_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr std::uint32_t native_audit_arch = AUDIT_ARCH_AARCH64;
#endif

// The filter program: every call but `number` (of this architecture) is
// allowed; for that one `decide` runs, which must end in a return.
inline std::vector<sock_filter> one_call_program(std::uint32_t number, std::span<const sock_filter> decide) {
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, native_audit_arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  program.insert(program.end(), decide.begin(), decide.end());
  return program;
}

// The filter of one_call_program for the calling process. False when the
// kernel took no filter (the emulator takes none).
inline bool filter_one_call(std::uint32_t number, std::span<const sock_filter> decide) {
  std::vector<sock_filter> program = one_call_program(number, decide);
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// For the calling thread and what it starts from now on: every `number`
// call waits until the returned listener answers it (SECCOMP_IOCTL_NOTIF_*).
// -1 when the kernel took no such filter. Install it on a thread of its
// own, which keeps it for good.
inline int listen_to_one_call(std::uint32_t number) {
  const sock_filter notify[] = {BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF)};
  std::vector<sock_filter> program = one_call_program(number, notify);
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return -1;
  return static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter));
}

}  // namespace brannix::test
