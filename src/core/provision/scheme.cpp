/*
 * Turns UFS scheme text into a validated Scheme in three steps. First a TOML parse produces a
 * tree. Then a decoding layer maps that tree onto Scheme, SchemeLu and WriteBoosterScheme and
 * reports failures with fixed wording and the failing value's line and column. Last, validate
 * checks LU ids, the per-LU codes, the single remaining-capacity LU and the active boot LU. The
 * SchemeLu and Scheme methods turn text fields into device codes and double as validate's checks.
 * load_ufs_scheme reads a file named in the options; when the file cannot be read, decoded or
 * validated, it falls back to the built-in scheme and records why.
 */
#include "core/provision/scheme.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "core/base/fd.hpp"
#include "core/base/invariant.hpp"
#include "core/base/os_error.hpp"
#include "core/base/reader.hpp"
#include "core/base/text.hpp"
#include "core/formats/toml_text.hpp"
#include "options.hpp"

namespace brannix {

namespace {

// Only ASCII a to z change. Every other byte, including those of UTF-8 sequences, is copied
// unchanged.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// ---- decoding ------------------------------------------------------------
//
// The TOML reader gives a tree; this layer turns it into the scheme records
// and words its failures as the scheme format promises: "invalid type: {},
// expected {}", "missing field `{}`" and so on, each with the line and
// column of the value that failed.

struct DecodeError {
  // The start position of the node that failed, which the final message reports as line and
  // column.
  toml::source_position where;
  std::string cause;
};

template <class T>
using Decoded = std::expected<T, DecodeError>;

std::unexpected<DecodeError> decode_fail(const toml::node& at, std::string cause) {
  return std::unexpected(DecodeError{at.source().begin, std::move(cause)});
}

// Integral values get ".0", so 3 prints as "3.0", while a value whose text already holds a dot or
// an exponent is left as it is.
std::string float_text(double value) {
  if (std::isnan(value))
    return "NaN";
  if (std::isinf(value))
    return value < 0 ? "-inf" : "inf";
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".eE") == std::string::npos)
    text += ".0";
  return text;
}

// How a value that does not fit is described.
std::string unexpected_text(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", *node.value<bool>() ? "true" : "false");
    case toml::node_type::integer:
      return fmt::format("integer `{}`", *node.value<std::int64_t>());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", float_text(*node.value<double>()));
    case toml::node_type::string:
      return fmt::format("string {}", debug_quoted(*node.value<std::string_view>()));
    case toml::node_type::array:
      return "sequence";
    default:
      // Tables, and date-times, which the reader hands over as maps.
      return "map";
  }
}

std::unexpected<DecodeError> invalid_type(const toml::node& node, std::string_view expected) {
  return decode_fail(node, fmt::format("invalid type: {}, expected {}", unexpected_text(node), expected));
}

bool is_date_time(const toml::node& node) {
  return node.is_date() || node.is_time() || node.is_date_time();
}

Decoded<bool> decode_bool(const toml::node& node) {
  if (auto value = node.value_exact<bool>())
    return *value;
  return invalid_type(node, "a boolean");
}

Decoded<std::string> decode_string(const toml::node& node) {
  if (node.is_string())
    return std::string(*node.value_exact<std::string_view>());
  return invalid_type(node, "a string");
}

template <class Unsigned>
Decoded<Unsigned> decode_unsigned(const toml::node& node, std::string_view name) {
  if (!node.is_integer())
    return invalid_type(node, name);
  const std::int64_t value = *node.value_exact<std::int64_t>();
  // Range check against the target width. For example, 300 fails for u8 with "invalid value:
  // integer `300`, expected u8", and -1 fails this way for every width.
  if (value < 0 || static_cast<std::uint64_t>(value) > std::numeric_limits<Unsigned>::max())
    return decode_fail(node, fmt::format("invalid value: integer `{}`, expected {}", value, name));
  return static_cast<Unsigned>(value);
}

Decoded<WbSize> decode_wb_size(const toml::node& node) {
  // Any non-negative integer or any string is accepted. A negative integer, like every other type,
  // gets the untagged-enum error.
  if (node.is_integer() && *node.value_exact<std::int64_t>() >= 0)
    return WbSize(static_cast<std::uint64_t>(*node.value_exact<std::int64_t>()));
  if (node.is_string())
    return WbSize(std::string(*node.value_exact<std::string_view>()));
  return decode_fail(node, "data did not match any variant of untagged enum WbSize");
}

// The keys of a table in the order the document wrote them.
std::vector<std::pair<std::string_view, const toml::node*>> in_document_order(const toml::table& table) {
  // Iterating the table does not follow the document, so entries are sorted by the line and column
  // of each value. Decoding then meets, and reports first, the earliest failing value in the text.
  std::vector<std::pair<std::string_view, const toml::node*>> entries;
  for (const auto& [key, value] : table)
    entries.emplace_back(key.str(), &value);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.second->source().begin;
    const auto& pb = b.second->source().begin;
    return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
  });
  return entries;
}

// Field 0 is size and any other field is type. The array form and the table form both decode
// through here.
Decoded<void> decode_wb_field(WriteBoosterScheme& wb, std::size_t field, const toml::node& value) {
  switch (field) {
    case 0: {
      auto size = decode_wb_size(value);
      if (!size)
        return std::unexpected(size.error());
      wb.size = std::move(*size);
      return {};
    }
    default: {
      auto type = decode_string(value);
      if (!type)
        return std::unexpected(type.error());
      wb.type = std::move(*type);
      return {};
    }
  }
}

Decoded<WriteBoosterScheme> decode_writebooster(const toml::node& node) {
  WriteBoosterScheme wb;
  if (const auto* array = node.as_array()) {
    // In the array form, only the first two elements are read and any extra ones are ignored. A
    // shorter array leaves the remaining fields at their defaults.
    for (std::size_t i = 0; i < array->size() && i < 2; ++i)
      if (auto ok = decode_wb_field(wb, i, *array->get(i)); !ok)
        return std::unexpected(ok.error());
    return wb;
  }
  // A date-time counts as a table without any known key.
  if (is_date_time(node))
    return wb;
  const auto* table = node.as_table();
  if (!table)
    return invalid_type(node, "struct WriteBoosterScheme");
  // Keys other than size and type are skipped without error.
  for (const auto& [key, value] : in_document_order(*table)) {
    std::size_t field;
    if (key == "size")
      field = 0;
    else if (key == "type")
      field = 1;
    else
      continue;
    if (auto ok = decode_wb_field(wb, field, *value); !ok)
      return std::unexpected(ok.error());
  }
  return wb;
}

// This order gives both the positions in the array form and the key names in the table form;
// decode_lu_field's cases follow it.
constexpr std::array<std::string_view, 8> lu_fields{
    "id", "name", "memory_type", "size_mib", "boot_lun", "data_reliability", "provisioning", "logical_block_size"};

template <class T, class F>
Decoded<void> assign(F&& decoded, T& field) {
  if (!decoded)
    return std::unexpected(decoded.error());
  field = std::move(*decoded);
  return {};
}

Decoded<void> decode_lu_field(SchemeLu& lu, std::size_t field, const toml::node& value) {
  switch (field) {
    case 0:
      return assign(decode_unsigned<std::uint8_t>(value, "u8"), lu.id);
    case 1:
      return assign(decode_string(value), lu.name);
    case 2:
      return assign(decode_string(value), lu.memory_type);
    case 3:
      return assign(decode_unsigned<std::uint64_t>(value, "u64"), lu.size_mib);
    case 4:
      return assign(decode_string(value), lu.boot_lun);
    case 5:
      return assign(decode_bool(value), lu.data_reliability);
    case 6:
      return assign(decode_string(value), lu.provisioning);
    default:
      return assign(decode_unsigned<std::uint32_t>(value, "u32"), lu.logical_block_size);
  }
}

Decoded<SchemeLu> decode_lu(const toml::node& node) {
  SchemeLu lu;
  if (const auto* array = node.as_array()) {
    // Values in declaration order; missing ones at the end take their
    // defaults, except the required id and memory type.
    for (std::size_t i = 0; i < lu_fields.size(); ++i) {
      if (i >= array->size()) {
        // Only a missing id (position 0) or memory type (position 2) is an error. Any other
        // missing position keeps SchemeLu's default.
        if (i == 0 || i == 2)
          return decode_fail(node, fmt::format("invalid length {}, expected struct SchemeLu with 8 elements", i));
        continue;
      }
      if (auto ok = decode_lu_field(lu, i, *array->get(i)); !ok)
        return std::unexpected(ok.error());
    }
    return lu;
  }
  // A date-time decodes as an empty table, so it ends with "missing field `id`".
  const toml::table empty;
  const toml::table* table = node.as_table();
  if (!table && is_date_time(node))
    table = &empty;
  if (!table)
    return invalid_type(node, "struct SchemeLu");
  bool have_id = false;
  bool have_memory_type = false;
  for (const auto& [key, value] : in_document_order(*table)) {
    const auto found = std::find(lu_fields.begin(), lu_fields.end(), key);
    if (found == lu_fields.end())
      continue;
    const auto field = static_cast<std::size_t>(found - lu_fields.begin());
    if (auto ok = decode_lu_field(lu, field, *value); !ok)
      return std::unexpected(ok.error());
    // A field counts as present only after its value decoded. Fields absent from the table keep
    // SchemeLu's defaults.
    have_id = have_id || field == 0;
    have_memory_type = have_memory_type || field == 2;
  }
  // When both required fields are missing, the id is reported.
  if (!have_id)
    return decode_fail(node, "missing field `id`");
  if (!have_memory_type)
    return decode_fail(node, "missing field `memory_type`");
  return lu;
}

Decoded<Scheme> decode_scheme(const toml::table& document) {
  Scheme scheme;
  for (const auto& [key, value] : in_document_order(document)) {
    // Unknown top-level keys are ignored. LUs keep the order they have in the lu array.
    if (key == "boot_enable") {
      if (auto ok = assign(decode_bool(*value), scheme.boot_enable); !ok)
        return std::unexpected(ok.error());
    } else if (key == "active_boot_lu") {
      if (auto ok = assign(decode_string(*value), scheme.active_boot_lu); !ok)
        return std::unexpected(ok.error());
    } else if (key == "writebooster") {
      if (auto ok = assign(decode_writebooster(*value), scheme.writebooster); !ok)
        return std::unexpected(ok.error());
    } else if (key == "lu") {
      const auto* array = value->as_array();
      // lu must be an array, which [[lu]] tables form. Any other type fails with "expected a
      // sequence".
      if (!array)
        return invalid_type(*value, "a sequence");
      for (const toml::node& element : *array) {
        auto lu = decode_lu(element);
        if (!lu)
          return std::unexpected(lu.error());
        scheme.lu.push_back(std::move(*lu));
      }
    }
  }
  return scheme;
}

std::string parse_error_text(const toml::source_position& where, std::string_view cause) {
  return fmt::format("parsing ufs scheme: TOML parse error at line {}, column {}: {}", where.line, where.column, cause);
}

Result<Scheme> decode_text(std::string_view text) {
  // Syntax errors and decoding errors share one message shape, with the line and column.
  const auto document = parse_toml(text);
  if (!document)
    return fail(parse_error_text(document.error().where, document.error().description));
  auto scheme = decode_scheme(*document);
  if (!scheme)
    return fail(parse_error_text(scheme.error().where, scheme.error().cause));
  return std::move(*scheme);
}

Result<void> validate(const Scheme& scheme) {
  if (scheme.lu.empty())
    return fail("ufs scheme lists no logical units");
  // The table covers the whole u8 range, but an id above 7 fails before it is marked. A repeated
  // id is caught on its second appearance.
  std::array<bool, 256> seen{};
  for (const SchemeLu& lu : scheme.lu) {
    if (lu.id > 7)
      return fail(fmt::format("ufs scheme LU {} is out of range (0..{})", lu.id, 7));
    if (seen[lu.id])
      return fail(fmt::format("ufs scheme lists LU {} twice", lu.id));
    seen[lu.id] = true;
    // These calls are made only for their errors; their results are discarded.
    TRY(lu.memory_type_code());
    TRY(lu.provisioning_type());
    TRY(lu.boot_lun_id());
    TRY(lu.logical_block_size_log2());
  }
  // Exactly one LU may leave size_mib out. None, or two and more, fail with the count found.
  const auto remaining =
      std::count_if(scheme.lu.begin(), scheme.lu.end(), [](const SchemeLu& lu) { return !lu.size_mib.has_value(); });
  if (remaining != 1)
    return fail(fmt::format(
        "ufs scheme must have exactly one LU without `size_mib` (the one that takes the remaining capacity), found {}",
        remaining));
  const std::uint8_t active = TRY(scheme.active_boot_lu_id());
  // Selecting A or B requires some LU whose boot_lun maps to the same id. OFF, NONE or an empty
  // value needs no flagged LU.
  if (active != 0) {
    bool flagged = false;
    for (const SchemeLu& lu : scheme.lu)
      flagged = flagged || lu.boot_lun_id() == active;
    if (!flagged)
      return fail(fmt::format("ufs scheme selects boot LU {} but no LU is flagged as it", scheme.active_boot_lu));
  }
  return {};
}

// The file's text, or why it cannot be used as one ("reading {path}: {}").
// What is no regular file (a FIFO that would hold the check's worker) is
// refused, without blocking, and so is a file past the document bound.
Result<std::string> read_scheme_file(const std::string& path) {
  const Fd file = TRY(open_regular_file(path, path, "reading"));
  auto text = read_whole_file(file.get(), path, max_document_size);
  if (!text)
    return fail(fmt::format("reading {}: {}", path, os_error_text(text.error().error_number)));
  // The UTF-8 check runs on the whole text after reading and before any parsing.
  if (invalid_utf8_offset(*text))
    return fail(fmt::format("reading {}: stream did not contain valid UTF-8", path));
  return std::move(*text);
}

}  // namespace

Result<std::uint8_t> SchemeLu::memory_type_code() const {
  // Names are compared ignoring ASCII case. On failure, the error lists every known name in table
  // order, separated by ", ".
  for (const MemoryType& type : MEMORY_TYPES)
    if (equals_ignore_ascii_case(memory_type, type.name))
      return type.code;
  std::string names;
  for (const MemoryType& type : MEMORY_TYPES)
    names += fmt::format("{}{}", names.empty() ? "" : ", ", type.name);
  return fail(fmt::format("LU {}: unknown memory type {} (one of {})", id, debug_quoted(memory_type), names));
}

Result<std::uint8_t> SchemeLu::provisioning_type() const {
  // The text is lowercased first, so "Thin" is accepted; the error then shows the lowercased word.
  const std::string word = ascii_lower(provisioning);
  if (word == "thick")
    return 0x00;
  if (word == "thin")
    return 0x02;
  if (word == "thin-read-zeros")
    return 0x03;
  return fail(fmt::format("LU {}: unknown provisioning {}", id, debug_quoted(word)));
}

Result<std::uint8_t> SchemeLu::boot_lun_id() const {
  // An LU without boot_lun gives 0, the same value an OFF active selection gives. "a" and "A" both
  // give 1.
  if (!boot_lun)
    return 0;
  const std::string letter = ascii_upper(*boot_lun);
  if (letter == "A")
    return 1;
  if (letter == "B")
    return 2;
  return fail(fmt::format("LU {}: unknown boot LU {}", id, debug_quoted(letter)));
}

Result<std::uint8_t> SchemeLu::logical_block_size_log2() const {
  const std::uint32_t size = logical_block_size;
  // The size must be a power of two of at least 4096: 4096 gives 12 and 8192 gives 13, while 2048,
  // 6144 and 0 fail.
  if (size >= 4096 && (size & (size - 1)) == 0)
    return static_cast<std::uint8_t>(std::countr_zero(size));
  return fail(fmt::format("LU {}: logical block size {} must be a power of two of at least 4096", id, size));
}

Result<std::uint8_t> Scheme::active_boot_lu_id() const {
  const std::string word = ascii_upper(active_boot_lu);
  // Empty, OFF and NONE, in any case, all give 0.
  if (word.empty() || word == "OFF" || word == "NONE")
    return 0;
  if (word == "A")
    return 1;
  if (word == "B")
    return 2;
  return fail(fmt::format("unknown active boot LU {}", debug_quoted(word)));
}

// Returns one pair per distinct memory type, in first-seen order. A code unknown to
// find_memory_type, or a type whose ceiling_offset is 0, is left out. The ceiling is indexed by
// the type's code, so each listed code must be below 7.
std::vector<std::pair<std::uint8_t, std::uint32_t>> memory_type_ceilings(std::span<const PlanEntry> entries,
                                                                         const std::array<std::uint32_t, 7>& ceilings) {
  std::vector<std::pair<std::uint8_t, std::uint32_t>> out;
  for (const PlanEntry& entry : entries) {
    const MemoryType* type = find_memory_type(entry.memory_type_code);
    if (!type || type->ceiling_offset == 0)
      continue;
    const bool listed = std::any_of(out.begin(), out.end(), [&](const auto& p) { return p.first == type->code; });
    if (!listed)
      out.emplace_back(type->code, ceilings[type->code]);
  }
  return out;
}

// Decoding and validation must both pass; the first failure is returned.
Result<Scheme> parse_ufs_scheme(std::string_view text) {
  Scheme scheme = TRY(decode_text(text));
  TRY_VOID(validate(scheme));
  return scheme;
}

// The built-in text is expected to be valid. Any error from it is passed to die with the cause.
Scheme parse_builtin_scheme(std::string_view text) {
  auto scheme = parse_ufs_scheme(text);
  if (!scheme)
    die(fmt::format("built-in ufs scheme must be valid: {}", scheme.error()));
  return std::move(*scheme);
}

Scheme builtin_ufs_scheme() {
  return parse_builtin_scheme(BUILTIN_UFS_SCHEME);
}

LoadedScheme load_ufs_scheme(const Options& options) {
  // With no scheme path, the built-in scheme is used and no failure is recorded.
  if (!options.ufs_scheme)
    return {builtin_ufs_scheme(), "built-in default", std::nullopt};
  const std::string& path = *options.ufs_scheme;
  auto text = read_scheme_file(path);
  // A failure to read or parse still yields a usable scheme: the built-in one, with the cause put
  // in both the source text and the recorded failure.
  if (!text) {
    std::string cause = std::move(text.error());
    std::string source = fmt::format("built-in default ({})", cause);
    return {builtin_ufs_scheme(), std::move(source), SchemeFileFailure{path, std::move(cause)}};
  }
  auto scheme = parse_ufs_scheme(*text);
  if (!scheme)
    return {builtin_ufs_scheme(), fmt::format("built-in default ({})", scheme.error()),
            SchemeFileFailure{path, std::move(scheme.error())}};
  // Only a file that decodes and validates becomes the scheme, labelled "file" followed by its
  // path.
  return {std::move(*scheme), fmt::format("file {}", path), std::nullopt};
}

}  // namespace brannix
