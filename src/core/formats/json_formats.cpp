/*
 * Decodes the installer's JSON records by pairing each record type with a constant table that maps
 * JSON keys to members, and encodes build details back to compact JSON by hand. Each decode_*
 * function default-constructs its record and passes the bytes and the matching RecordSpec to
 * json::decode, which fills members as the table directs. A table's entry order is also the order
 * of the record's array form, so reordering entries changes which array element lands in which
 * member. Nested records reach their own tables through record_field, so a spec must be defined
 * before any table that names it.
 */
#include "core/formats/json_formats.hpp"

#include <fmt/format.h>

#include "core/formats/json_schema.hpp"

namespace brannix {
namespace {

using json::field;
using json::FieldSpec;
using json::record_field;
using json::RecordSpec;

// Field tables in the order of each record's array form.

constexpr FieldSpec source_stamp_fields[] = {
    field<&SourceStamp::codebase>("codebase"),
    field<&SourceStamp::repository>("repository"),
    field<&SourceStamp::branch>("branch"),
    field<&SourceStamp::revision>("revision"),
};
// The second text is used in array-length errors, e.g. a five-element array gives "invalid length
// 5, expected struct SourceStamp with 4 elements"; its count is written by hand and must match the
// table.
constexpr RecordSpec source_stamp_spec{"struct SourceStamp", "struct SourceStamp with 4 elements", source_stamp_fields};

constexpr FieldSpec build_meta_fields[] = {
    field<&BuildMeta::builder>("builder"),
    field<&BuildMeta::number>("number"),
    field<&BuildMeta::url>("url"),
    field<&BuildMeta::timestamp>("timestamp"),
};
constexpr RecordSpec build_meta_spec{"struct BuildMeta", "struct BuildMeta with 4 elements", build_meta_fields};

constexpr FieldSpec meta_fields[] = {
    field<&Meta::name>("name"),       field<&Meta::version>("version"),
    field<&Meta::channel>("channel"), field<&Meta::description>("description"),
    field<&Meta::archive>("archive"), record_field<&Meta::build>("build", build_meta_spec),
};
constexpr RecordSpec meta_spec{"struct Meta", "struct Meta with 6 elements", meta_fields};

// The true marks path as required: an object without it, or an array form too short to reach it,
// fails the whole document.
constexpr FieldSpec file_entry_fields[] = {
    field<&FileEntry::path>("path", true), field<&FileEntry::size>("size"), field<&FileEntry::mtime>("mtime"),
    field<&FileEntry::sha256>("sha256"),   field<&FileEntry::item>("item"),
};
constexpr RecordSpec file_entry_spec{"struct FileEntry", "struct FileEntry with 5 elements", file_entry_fields};

constexpr FieldSpec manifest_fields[] = {
    field<&Manifest::schema>("schema"),
    record_field<&Manifest::bundle>("bundle", meta_spec),
    record_field<&Manifest::sourcestamps>("sourcestamps", source_stamp_spec),
    record_field<&Manifest::files>("files", file_entry_spec),
};
constexpr RecordSpec manifest_spec{"struct Manifest", "struct Manifest with 4 elements", manifest_fields};

// Same keys as file_entry_fields except item, but sha256 comes before mtime, so an array-form
// entry is read positionally in this order.
constexpr FieldSpec build_file_entry_fields[] = {
    field<&BuildFileEntry::path>("path", true),
    field<&BuildFileEntry::size>("size"),
    field<&BuildFileEntry::sha256>("sha256"),
    field<&BuildFileEntry::mtime>("mtime"),
};
constexpr RecordSpec build_file_entry_spec{"struct FileEntry", "struct FileEntry with 4 elements",
                                           build_file_entry_fields};

constexpr FieldSpec build_manifest_fields[] = {
    record_field<&BuildManifest::build>("build", build_meta_spec),
    record_field<&BuildManifest::sourcestamps>("sourcestamps", source_stamp_spec),
    record_field<&BuildManifest::files>("files", build_file_entry_spec),
};
constexpr RecordSpec build_manifest_spec{"struct BuildManifest", "struct BuildManifest with 3 elements",
                                         build_manifest_fields};

// The build manifest's table without files, so a build manifest document decoded with it skips the
// files value like an unknown key.
constexpr FieldSpec build_details_fields[] = {
    record_field<&BuildDetails::build>("build", build_meta_spec),
    record_field<&BuildDetails::sourcestamps>("sourcestamps", source_stamp_spec),
};
constexpr RecordSpec build_details_spec{"struct BuildDetails", "struct BuildDetails with 2 elements",
                                        build_details_fields};

constexpr FieldSpec list_item_fields[] = {
    field<&ListItem::name>("name", true),
};
constexpr RecordSpec list_item_spec{"struct ListItem", "struct ListItem with 1 element", list_item_fields};

// nextPageToken is an optional text: an absent key leaves it empty and a JSON null resets it.
constexpr FieldSpec list_page_fields[] = {
    field<&ListPage::prefixes>("prefixes"),
    record_field<&ListPage::items>("items", list_item_spec),
    field<&ListPage::next_page_token>("nextPageToken"),
};
constexpr RecordSpec list_page_spec{"struct ListPage", "struct ListPage with 3 elements", list_page_fields};

constexpr FieldSpec dir_entry_fields[] = {
    field<&DirEntry::name>("name", true),
    field<&DirEntry::mtime>("mtime"),
};
constexpr RecordSpec dir_entry_spec{"struct DirEntry", "struct DirEntry with 2 elements", dir_entry_fields};

constexpr FieldSpec list_manifest_fields[] = {
    record_field<&ListManifest::directories>("directories", dir_entry_spec),
};
constexpr RecordSpec list_manifest_spec{"struct ListManifest", "struct ListManifest with 1 element",
                                        list_manifest_fields};

template <class Record>
Result<Record> decode_as(std::string_view bytes, const RecordSpec& spec) {
  // Members the document does not name keep their defaults; on failure the partly filled record is
  // dropped and only the error returned.
  Record record;
  TRY_VOID(json::decode(bytes, spec, &record));
  return record;
}

// Appends `"key":"value"` when the text is not empty.
void put_text(std::string& out, std::string_view key, std::string_view value) {
  // Callers start out with "{", so the comma goes in only after a pair already written.
  if (value.empty())
    return;
  if (out.back() != '{')
    out += ',';
  out += json_quote(key);
  out += ':';
  out += json_quote(value);
}

}  // namespace

BuildDetails BuildManifest::details() const {
  return BuildDetails{build, sourcestamps};
}

Result<Manifest> decode_manifest(std::string_view bytes) {
  return decode_as<Manifest>(bytes, manifest_spec);
}

Result<ListPage> decode_list_page(std::string_view bytes) {
  return decode_as<ListPage>(bytes, list_page_spec);
}

Result<ListManifest> decode_list_manifest(std::string_view bytes) {
  return decode_as<ListManifest>(bytes, list_manifest_spec);
}

Result<BuildManifest> decode_build_manifest(std::string_view bytes) {
  return decode_as<BuildManifest>(bytes, build_manifest_spec);
}

Result<BuildDetails> decode_build_details(std::string_view bytes) {
  return decode_as<BuildDetails>(bytes, build_details_spec);
}

std::string json_quote(std::string_view text) {
  std::string out;
  // Sized for the common case where nothing needs escaping; each escape grows the string past it.
  out.reserve(text.size() + 2);
  out += '"';
  for (const char ch : text) {
    // Compared unsigned so that bytes 0x80 and above, such as UTF-8 sequences, pass through
    // unchanged instead of counting as control bytes below 0x20.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20)
          out += fmt::format("\\u{:04x}", c);
        else
          out += ch;
    }
  }
  out += '"';
  return out;
}

std::string encode_build_meta(const BuildMeta& meta) {
  std::string out = "{";
  put_text(out, "builder", meta.builder);
  // The number is written bare, not quoted, and whenever present, so a number of 0 still gives
  // e.g. {"builder":"b","number":0}.
  if (meta.number) {
    if (out.back() != '{')
      out += ',';
    out += fmt::format("\"number\":{}", *meta.number);
  }
  put_text(out, "url", meta.url);
  put_text(out, "timestamp", meta.timestamp);
  out += '}';
  return out;
}

std::string encode_source_stamp(const SourceStamp& stamp) {
  std::string out = "{";
  put_text(out, "codebase", stamp.codebase);
  put_text(out, "repository", stamp.repository);
  put_text(out, "branch", stamp.branch);
  put_text(out, "revision", stamp.revision);
  out += '}';
  return out;
}

std::string encode_build_details(const BuildDetails& details) {
  // Both keys appear even when empty: an empty BuildDetails gives {"build":{},"sourcestamps":[]}.
  std::string out = "{\"build\":";
  out += encode_build_meta(details.build);
  out += ",\"sourcestamps\":[";
  for (std::size_t i = 0; i < details.sourcestamps.size(); ++i) {
    if (i > 0)
      out += ',';
    out += encode_source_stamp(details.sourcestamps[i]);
  }
  out += "]}";
  return out;
}

}  // namespace brannix
