// bench/decode_memory: the peak memory of decoding documents at the size
// limit, shaped to cost the most per byte (lists of the smallest elements,
// texts just too long to be stored inline). Each document is decoded in a
// child process of its own, so that each peak is its own.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/base/reader.hpp"
#include "core/formats/json_formats.hpp"
#include "core/formats/json_schema.hpp"

namespace {

using namespace brannix;

// `head`, then `element` separated by commas while the document stays
// within the limit, then `tail`.
std::string document(const std::string& head, const std::string& element, const std::string& tail) {
  std::string out = head;
  out.reserve(max_document_size);
  while (out.size() + element.size() + 1 + tail.size() <= max_document_size) {
    if (out.size() > head.size())
      out += ',';
    out += element;
  }
  return out + tail;
}

struct Shape {
  const char* name;
  std::function<bool(const std::string&)> decode;
  std::function<std::string()> doc;
};

template <class F>
std::function<bool(const std::string&)> ok(F decode) {
  return [decode](const std::string& bytes) { return decode(bytes).has_value(); };
}

}  // namespace

int main() {
  const std::string text16(16, 't');  // one byte past the inline length
  const auto lazy = [](std::string head, std::string element, std::string tail) {
    return [=] { return document(head, element, tail); };
  };
  const std::vector<Shape> shapes = {
      {"manifest sourcestamps []", ok(decode_manifest), lazy(R"({"sourcestamps":[)", "[]", "]}")},
      {"manifest files [\"\"]", ok(decode_manifest), lazy(R"({"files":[)", R"([""])", "]}")},
      {"manifest files, long texts", ok(decode_manifest),
       lazy(R"({"files":[)", "[\"" + text16 + "\",0,\"" + text16 + "\",\"" + text16 + "\",\"" + text16 + "\"]", "]}")},
      {"build manifest files [\"\"]", ok(decode_build_manifest), lazy(R"({"files":[)", R"([""])", "]}")},
      {"list page prefixes \"\"", ok(decode_list_page), lazy(R"({"prefixes":[)", R"("")", "]}")},
      {"list page prefixes, long texts", ok(decode_list_page), lazy(R"({"prefixes":[)", "\"" + text16 + "\"", "]}")},
      {"list page items [\"\"]", ok(decode_list_page), lazy(R"({"items":[)", R"([""])", "]}")},
      {"list manifest directories [\"\"]", ok(decode_list_manifest), lazy(R"({"directories":[)", R"([""])", "]}")},
      {"one long text", ok(decode_manifest),
       [] { return R"({"bundle":{"name":")" + std::string(max_document_size - 40, 'n') + R"("}})"; }},
      // The most elements a list may hold, each with texts that cannot be
      // stored inline, the rest of the limit in one more text.
      {"manifest at the list bound", ok(decode_manifest),
       [&] {
         std::string doc = R"({"files":[)";
         const std::string element = "[\"" + text16 + "\",0,\"" + text16 + "\",\"" + text16 + "\",\"" + text16 + "\"]";
         for (std::size_t i = 0; i < json::max_list_elements; ++i)
           doc += (i ? "," : "") + element;
         doc += R"(],"sourcestamps":[)";
         const std::string stamp = "[\"" + text16 + "\",\"" + text16 + "\",\"" + text16 + "\",\"" + text16 + "\"]";
         for (std::size_t i = 0; i < json::max_list_elements; ++i)
           doc += (i ? "," : "") + stamp;
         doc += R"(],"bundle":{"name":")";
         doc += std::string(max_document_size - doc.size() - 4, 'n');
         return doc + R"("}})";
       }},
  };
  // The peak counts the document itself, as a caller holds it.
  std::printf("%-36s %8s %14s\n", "document (32 MiB)", "decoded", "peak RSS (MiB)");
  for (const auto& shape : shapes) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const bool decoded = shape.decode(shape.doc());
      ::_exit(decoded ? 0 : 1);
    }
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    std::printf("%-36s %8s %14.1f\n", shape.name, WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "yes" : "refused",
                static_cast<double>(usage.ru_maxrss) / 1024.0);
  }
  return 0;
}
