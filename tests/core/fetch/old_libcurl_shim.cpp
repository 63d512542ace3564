// Preloaded into a test: libcurl as one older than 7.87 answers for the
// one option that came with that version, CURLOPT_QUICK_EXIT, which it
// does not know. Every other option goes to the real libcurl.

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdarg>

extern "C" {

// How often the option was refused; the test finds it by name to tell
// that the stand-in is in place.
std::atomic<int> brannix_quick_exit_refusals{0};

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  using Setopt = CURLcode (*)(CURL*, CURLoption, ...);
  static const auto real = reinterpret_cast<Setopt>(::dlsym(RTLD_NEXT, "curl_easy_setopt"));
  va_list arguments;
  va_start(arguments, option);
  // Every option value is a long, a pointer or a curl_off_t: one machine
  // word, passed on as it came.
  void* value = va_arg(arguments, void*);
  va_end(arguments);
  if (option == CURLOPT_QUICK_EXIT) {
    ++brannix_quick_exit_refusals;
    return CURLE_UNKNOWN_OPTION;
  }
  return real(handle, option, value);
}
}
