#include "support/tar_writer.hpp"

#include <zstd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace brannix::test {

namespace {

void put_octal(char* field, std::size_t width, std::uint64_t value) {
  // width - 1 digits and a NUL.
  std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(value));
}

}  // namespace

void TarWriter::add(std::string_view name, char type, std::string_view data, std::string_view link) {
  char header[512] = {};
  std::string_view prefix;
  if (name.size() > 100) {
    // ustar splits a long name at a "/" into prefix (155) and name (100).
    const auto cut = name.rfind('/', 155);
    if (cut == std::string_view::npos || name.size() - cut - 1 > 100)
      throw std::runtime_error("tar fixture name too long");
    prefix = name.substr(0, cut);
    name = name.substr(cut + 1);
  }
  std::memcpy(header, name.data(), name.size());
  put_octal(header + 100, 8, type == '5' ? 0755 : 0644);
  put_octal(header + 108, 8, 0);
  put_octal(header + 116, 8, 0);
  put_octal(header + 124, 12, data.size());
  put_octal(header + 136, 12, 1700000000);
  std::memset(header + 148, ' ', 8);
  header[156] = type;
  if (!link.empty())
    std::memcpy(header + 157, link.data(), std::min<std::size_t>(link.size(), 100));
  std::memcpy(header + 257, "ustar", 6);
  std::memcpy(header + 263, "00", 2);
  if (!prefix.empty())
    std::memcpy(header + 345, prefix.data(), prefix.size());
  unsigned sum = 0;
  for (unsigned char c : header)
    sum += c;
  std::snprintf(header + 148, 8, "%06o", sum);
  header[155] = ' ';
  bytes_.append(header, sizeof header);
  bytes_.append(data);
  bytes_.append((512 - data.size() % 512) % 512, '\0');
}

std::string TarWriter::finish() const {
  std::string out = bytes_;
  out.append(1024, '\0');
  out.append((10240 - out.size() % 10240) % 10240, '\0');
  return out;
}

std::string zstd_compress(std::string_view bytes, int level) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  const std::size_t n = ZSTD_compress2(context, out.data(), out.size(), bytes.data(), bytes.size());
  ZSTD_freeCCtx(context);
  if (ZSTD_isError(n))
    throw std::runtime_error(ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

void write_tar_zst(const std::filesystem::path& path, std::string_view tar) {
  const std::string compressed = zstd_compress(tar);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(compressed.data(), static_cast<std::streamsize>(compressed.size()));
  if (!out)
    throw std::runtime_error("write " + path.string());
}

}  // namespace brannix::test
