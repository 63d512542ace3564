#pragma once

// A table-driven JSON record decoder on top of a streaming (SAX) reader.
// Each record is described by a `RecordSpec`: its expecting texts and its
// fields in order. The decoder fills the record in place as the events
// arrive, so values of unknown keys are skipped without being stored and
// a document costs no more memory than the records it yields.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/base/result.hpp"

namespace brannix::json {

enum class Kind : std::uint8_t {
  U32,
  U64,
  OptionalU64,
  Text,
  OptionalText,
  TextList,
  Record,
  RecordList,
};

struct RecordSpec;

struct FieldSpec {
  std::string_view key;
  Kind kind;
  bool required = false;
  const RecordSpec* record = nullptr;       // Record, RecordList: the element
  void* (*access)(void* object) = nullptr;  // the field inside its record
  void* (*append)(void* list) = nullptr;    // TextList, RecordList
};

// The decoder keeps the fields a record was given as bits of one word.
using FieldSet = std::uint32_t;
inline constexpr std::size_t max_record_fields = sizeof(FieldSet) * 8;

// Lists hold at most this many elements, so that memory stays in
// proportion to the document however small its elements are written.
inline constexpr std::size_t max_list_elements = 65536;

struct RecordSpec {
  template <std::size_t N>
  constexpr RecordSpec(std::string_view expecting, std::string_view array_expecting, const FieldSpec (&fields)[N])
      : expecting(expecting), array_expecting(array_expecting), fields(fields) {
    static_assert(N <= max_record_fields, "a record has more fields than the decoder can track");
  }

  std::string_view expecting;        // "struct DirEntry"
  std::string_view array_expecting;  // "struct DirEntry with 2 elements"
  std::span<const FieldSpec> fields;
};

// Fills `record` (of the type `spec` describes) from the document.
[[nodiscard]] Result<void> decode(std::string_view bytes, const RecordSpec& spec, void* record);

// Builders that derive the kind from the member's type, so a table cannot
// pair a field with the wrong kind.
namespace detail {

template <class C, class T>
C class_of(T C::*);
template <class C, class T>
T type_of(T C::*);

template <auto Member>
void* access(void* object) {
  using C = decltype(class_of(Member));
  return &(static_cast<C*>(object)->*Member);
}

template <class T>
void* append(void* list) {
  return &static_cast<std::vector<T>*>(list)->emplace_back();
}

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {
  using element = T;
};

template <class T>
constexpr Kind scalar_kind() {
  if constexpr (std::same_as<T, std::uint32_t>)
    return Kind::U32;
  else if constexpr (std::same_as<T, std::uint64_t>)
    return Kind::U64;
  else if constexpr (std::same_as<T, std::optional<std::uint64_t>>)
    return Kind::OptionalU64;
  else if constexpr (std::same_as<T, std::string>)
    return Kind::Text;
  else if constexpr (std::same_as<T, std::optional<std::string>>)
    return Kind::OptionalText;
  else if constexpr (std::same_as<T, std::vector<std::string>>)
    return Kind::TextList;
  else
    static_assert(sizeof(T) == 0, "not a scalar field type");
}

}  // namespace detail

// A text, number or list-of-texts field.
template <auto Member>
constexpr FieldSpec field(std::string_view key, bool required = false) {
  using T = decltype(detail::type_of(Member));
  FieldSpec spec{key, detail::scalar_kind<T>(), required, nullptr, &detail::access<Member>, nullptr};
  if constexpr (std::same_as<T, std::vector<std::string>>)
    spec.append = &detail::append<std::string>;
  return spec;
}

// A nested record, or a list of records.
template <auto Member>
constexpr FieldSpec record_field(std::string_view key, const RecordSpec& record) {
  using T = decltype(detail::type_of(Member));
  if constexpr (detail::is_vector<T>::value)
    return FieldSpec{key,     Kind::RecordList,        false,
                     &record, &detail::access<Member>, &detail::append<typename detail::is_vector<T>::element>};
  else
    return FieldSpec{key, Kind::Record, false, &record, &detail::access<Member>, nullptr};
}

}  // namespace brannix::json
