/*
 * Builds tar archives in memory: each entry is a 512-byte header followed by its data padded to a
 * 512-byte boundary, appended to bytes_ in call order. pax and GNU sparse headers are written like
 * any other entry, in front of the entry they describe. finish works on a copy, so more entries
 * can follow. The zstd helpers compress an archive as one frame, or produce a frame that stops
 * partway.
 */
#include "support/tar_writer.hpp"

#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

namespace brannix::test {

namespace {

void put_octal(char* field, std::size_t width, std::uint64_t value) {
  // width - 1 digits and a NUL.
  std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(value));
}

// Numbers too large for the octal digits are written in base 256, as GNU
// tar does: a leading 0x80 and the value big-endian.
void put_number(char* field, std::size_t width, std::uint64_t value) {
  // Here width - 1 octal digits hold values below 8^(width - 1). For a 12-byte field that limit is
  // 2^33, so sizes from 8 GiB up take the base-256 form.
  if (value < (std::uint64_t{1} << (3 * (width - 1)))) {
    put_octal(field, width, value);
    return;
  }
  std::memset(field, 0, width);
  field[0] = static_cast<char>(0x80);
  for (std::size_t i = width - 1; i > 0 && value != 0; --i, value >>= 8)
    field[i] = static_cast<char>(value & 0xff);
}

void put_checksum(char* header) {
  // The checksum is summed with its own field taken as eight spaces, so the spaces go in before
  // summing.
  std::memset(header + 148, ' ', 8);
  unsigned sum = 0;
  for (std::size_t i = 0; i < 512; ++i)
    sum += static_cast<unsigned char>(header[i]);
  // This writes six octal digits, with snprintf's NUL at offset 154 and a space at 155. The
  // largest possible sum, 512 × 255 = 130560, fits in six digits.
  std::snprintf(header + 148, 8, "%06o", sum);
  header[155] = ' ';
}

}  // namespace

void TarWriter::gnu_sparse(std::string_view name, const std::vector<SparseBlock>& map, std::string_view data,
                           std::uint64_t real_size) {
  if (map.size() > 4 || name.size() > 100)
    throw std::runtime_error("sparse tar fixture too large for one header");
  char header[512] = {};
  std::memcpy(header, name.data(), name.size());
  put_octal(header + 100, 8, 0644);
  put_octal(header + 108, 8, 0);
  put_octal(header + 116, 8, 0);
  // The size field counts only the stored bytes of the mapped blocks; the size including holes
  // goes to the real-size field at offset 483.
  put_octal(header + 124, 12, data.size());
  put_octal(header + 136, 12, 1700000000);
  header[156] = 'S';
  std::memcpy(header + 257, "ustar  ", 8);  // the GNU magic and version
  for (std::size_t i = 0; i < map.size(); ++i) {
    // The GNU sparse map starts at offset 386, and each entry is a 12-byte offset followed by a
    // 12-byte size.
    put_number(header + 386 + 24 * i, 12, map[i].offset);
    put_number(header + 386 + 24 * i + 12, 12, map[i].size);
  }
  put_number(header + 483, 12, real_size);
  put_checksum(header);
  bytes_.append(header, sizeof header);
  bytes_.append(data);
  // Pads the data to a whole block: 100 bytes get 412 zeros, while 512 bytes or no data get none.
  bytes_.append((512 - data.size() % 512) % 512, '\0');
}

void TarWriter::pax(const std::vector<std::pair<std::string, std::string>>& records) {
  std::string body;
  for (const auto& [key, value] : records) {
    // "<length> key=value\n", the length counting its own digits.
    const std::size_t rest = 1 + key.size() + 1 + value.size() + 1;
    // Starts from a one-digit length and grows it until the digits fit. Key "path" with value "a"
    // gives rest 8, and length 9 fits at once: "9 path=a\n". With rest 9, length 10 would need 11
    // bytes, so 11 is taken.
    std::size_t length = rest + 1;
    while (std::to_string(length).size() + rest != length)
      ++length;
    body += std::to_string(length) + " " + key + "=" + value + "\n";
  }
  // Readers apply these records to the next entry, so the caller adds that entry right after this
  // one.
  add("PaxHeaders/entry", 'x', body);
}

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
  header[156] = type;
  if (!link.empty())
    std::memcpy(header + 157, link.data(), std::min<std::size_t>(link.size(), 100));
  std::memcpy(header + 257, "ustar", 6);
  std::memcpy(header + 263, "00", 2);
  if (!prefix.empty())
    std::memcpy(header + 345, prefix.data(), prefix.size());
  put_checksum(header);
  bytes_.append(header, sizeof header);
  bytes_.append(data);
  bytes_.append((512 - data.size() % 512) % 512, '\0');
}

std::string TarWriter::finish() const {
  std::string out = bytes_;
  // Two zero blocks end the archive, and the whole is padded to 10240 bytes (20 blocks). One
  // 100-byte file gives 1024 + 1024 = 2048 bytes, padded to 10240.
  out.append(1024, '\0');
  out.append((10240 - out.size() % 10240) % 10240, '\0');
  return out;
}

std::string incompressible_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  // A fixed seed gives every call the same sequence, so a shorter result is the start of a longer
  // one. Each byte is the low eight bits of the state.
  std::uint64_t state = 88172645463325252u;  // xorshift64
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<char>(state);
  }
  return bytes;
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

std::string zstd_cut_after(std::string_view bytes, std::size_t flush_at) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  std::string out(ZSTD_compressBound(bytes.size()) + 1024, '\0');
  ZSTD_outBuffer output{out.data(), out.size(), 0};
  ZSTD_inBuffer head{bytes.data(), std::min(flush_at, bytes.size()), 0};
  std::size_t left = 0;
  do {
    // ZSTD_e_flush writes out everything given so far without ending the frame, and returns how
    // much still waits to be flushed. The loop stops at zero or at an error.
    left = ZSTD_compressStream2(context, &output, &head, ZSTD_e_flush);
  } while (left != 0 && !ZSTD_isError(left));
  ZSTD_freeCCtx(context);
  if (ZSTD_isError(left))
    throw std::runtime_error(ZSTD_getErrorName(left));
  out.resize(output.pos);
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
