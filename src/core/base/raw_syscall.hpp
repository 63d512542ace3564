#pragma once

// System calls made directly, for code that runs where libc must not:
// the spawn helper's child shares the installer's memory until its exec,
// so it may not set errno (the parent thread's), take a libc lock, bind a
// symbol lazily or pass through a sanitizer's interceptor. The result is
// the kernel's: the value, or the negated errno.

#define BRANNIX_RAW_CODE __attribute__((always_inline, no_sanitize("address", "thread", "undefined")))

namespace brannix::raw {

#if defined(__x86_64__)

BRANNIX_RAW_CODE inline long syscall6(long number, long a, long b, long c, long d, long e, long f) {
  long result;
  register long r10 asm("r10") = d;
  register long r8 asm("r8") = e;
  register long r9 asm("r9") = f;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
               : "rcx", "r11", "memory");
  return result;
}

#elif defined(__aarch64__)

BRANNIX_RAW_CODE inline long syscall6(long number, long a, long b, long c, long d, long e, long f) {
  register long x8 asm("x8") = number;
  register long x0 asm("x0") = a;
  register long x1 asm("x1") = b;
  register long x2 asm("x2") = c;
  register long x3 asm("x3") = d;
  register long x4 asm("x4") = e;
  register long x5 asm("x5") = f;
  asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5) : "memory");
  return x0;
}

#else
#error "raw system calls are written for x86_64 and aarch64 only"
#endif

template <class... Args>
BRANNIX_RAW_CODE inline long call(long number, Args... args) {
  static_assert(sizeof...(Args) <= 6, "at most six arguments");
  long values[6] = {(long)args...};
  return syscall6(number, values[0], values[1], values[2], values[3], values[4], values[5]);
}

}  // namespace brannix::raw
