/*
 * Decodes one JSON document straight into a record by driving the nlohmann reader's SAX interface
 * with a Decoder that follows RecordSpec tables instead of building a JSON tree. The Decoder keeps
 * a stack of frames, one per open object, array-form record or list; next_slot picks where each
 * arriving value goes, and scalar writes it through the typed pointer a field spec gives. Values
 * under keys a table lacks are skipped by counting nesting depth. Positions come from a byte count
 * that CountingIterator updates as the reader advances and the Decoder reads by reference; the
 * first error recorded is the one returned.
 */
#include "core/formats/json_schema.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <variant>

#include "core/base/text.hpp"

namespace brannix::json {
namespace {

// Lets the decoder know how many bytes the reader has taken so far; the
// reader reports no positions to its event handler.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // consumed must outlive the iterator; every increment, prefix or postfix, stores the distance
  // from base to the new position in it.
  CountingIterator(const char* at, const char* base, std::size_t* consumed)
      : at_(at), base_(base), consumed_(consumed) {}

  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    *consumed_ = static_cast<std::size_t>(at_ - base_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.at_ == b.at_; }

 private:
  const char* at_;
  const char* base_;
  std::size_t* consumed_;
};

// " at line {} column {}" for the position after `offset` bytes: the line
// counts from 1, the column is the number of bytes taken on that line.
std::string position_suffix(std::string_view bytes, std::size_t offset) {
  offset = std::min(offset, bytes.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (bytes[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, offset - line_start);
}

// A float in plain decimal notation with at least one fractional digit:
// the shortest digits that read back as the same value.
std::string plain_float(double value) {
  if (!std::isfinite(value))
    return fmt::format("{}", value);
  // Shortest round-trip digits; fmt switches to d.ddde±x for large and
  // small magnitudes, which is laid out in plain notation below.
  std::string text = fmt::format("{}", value);
  const auto e = text.find('e');
  if (e == std::string::npos) {
    // fmt prints a whole double such as 3.0 as "3", so ".0" is added to keep it reading as a
    // float.
    if (text.find('.') == std::string::npos)
      text += ".0";
    return text;
  }
  // E.g. "1.5e-07": digits 15, point 1 - 7 = -6, giving 0.00000015; "1e+20": point 21 lies past
  // the single digit, giving 1, twenty zeros and ".0".
  std::string mantissa = text.substr(0, e);
  const int exponent = std::stoi(text.substr(e + 1));
  bool negative = false;
  if (!mantissa.empty() && mantissa[0] == '-') {
    negative = true;
    mantissa.erase(0, 1);
  }
  std::string digits;
  int point = 0;  // digits before the decimal point in `mantissa`
  const auto dot = mantissa.find('.');
  if (dot == std::string::npos) {
    digits = mantissa;
    point = static_cast<int>(mantissa.size());
  } else {
    digits = mantissa.substr(0, dot) + mantissa.substr(dot + 1);
    point = static_cast<int>(dot);
  }
  point += exponent;
  std::string out = negative ? "-" : "";
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

struct Null {};
using Scalar = std::variant<Null, bool, std::int64_t, std::uint64_t, double, std::string>;

// Names a rejected value in error messages; both integer kinds read alike, and floats go through
// plain_float so they never show an exponent.
std::string describe(const Scalar& value) {
  struct Visitor {
    std::string operator()(Null) const { return "null"; }
    std::string operator()(bool b) const { return fmt::format("boolean `{}`", b); }
    std::string operator()(std::int64_t v) const { return fmt::format("integer `{}`", v); }
    std::string operator()(std::uint64_t v) const { return fmt::format("integer `{}`", v); }
    std::string operator()(double v) const { return fmt::format("floating point `{}`", plain_float(v)); }
    std::string operator()(const std::string& s) const { return "string " + debug_quoted(s); }
  };
  return std::visit(Visitor{}, value);
}

// The text after "expected" in errors; for Kind::Record it reads the spec's own text, so record
// must point to one.
std::string_view expecting(Kind kind, const RecordSpec* record) {
  switch (kind) {
    case Kind::U32:
      return "u32";
    case Kind::U64:
    case Kind::OptionalU64:
      return "u64";
    case Kind::Text:
    case Kind::OptionalText:
      return "a string";
    case Kind::TextList:
    case Kind::RecordList:
      return "a sequence";
    case Kind::Record:
      return record->expecting;
  }
  return "";
}

// The reader's own messages, without its prefix and position (the decoder
// appends the position in its own form).
std::string reader_message(const std::string& what) {
  // Drops the bracketed exception id up to "] " and then any "parse error ..." lead-in up to the
  // first ": ", leaving just the reader's description.
  std::string_view text = what;
  if (text.starts_with("[json.exception.")) {
    const auto close = text.find("] ");
    if (close != std::string_view::npos)
      text.remove_prefix(close + 2);
  }
  if (text.starts_with("parse error")) {
    const auto colon = text.find(": ");
    if (colon != std::string_view::npos)
      text.remove_prefix(colon + 2);
  }
  return std::string(text);
}

class Decoder {
 public:
  // consumed is held by reference so that each event sees how far the reader has got; target is
  // the root record, written through field pointers.
  Decoder(std::string_view bytes, const std::size_t& consumed, const RecordSpec& root, void* target)
      : bytes_(bytes), consumed_(consumed), root_(root), root_target_(target) {}

  // Holds the first failure only, so the message points at where decoding first went wrong.
  std::optional<std::string> error;

  // SAX events.
  bool null() { return scalar(Null{}, consumed_); }
  bool boolean(bool value) { return scalar(value, consumed_); }
  bool number_integer(std::int64_t value) { return scalar(value, number_end()); }
  bool number_unsigned(std::uint64_t value) { return scalar(value, number_end()); }
  bool number_float(double value, const std::string&) { return scalar(value, number_end()); }
  bool string(std::string& value) { return scalar(std::move(value), consumed_); }
  bool binary(nlohmann::json::binary_t&) { return fail_at("unexpected binary value", consumed_); }

  bool start_object(std::size_t) {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    // consumed_ - 1 places an error on the opening brace itself rather than after it.
    const auto slot = next_slot(consumed_ - 1);
    if (!slot)
      return false;
    // An object under an unknown key starts skip mode; depth 1 counts this object, so everything
    // inside is ignored until its matching end.
    if (slot->skip) {
      skip_depth_ = 1;
      return true;
    }
    if (slot->kind != Kind::Record)
      return invalid_type("map", *slot, consumed_ - 1);
    frames_.push_back(Frame{Form::Object, slot->record, nullptr, slot->target});
    return true;
  }

  bool key(std::string& key) {
    if (skip_depth_ > 0)
      return true;
    Frame& frame = frames_.back();
    // Each key clears pending first, so a key the table lacks leaves -1 and next_slot skips its
    // value; duplicates are caught only for keys the table names.
    frame.pending = -1;
    const auto fields = frame.record->fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != key)
        continue;
      // Bit i of seen marks field i as given; seen belongs to one frame, so the same key in
      // sibling objects is no duplicate.
      const auto bit = FieldSet{1} << i;
      if (frame.seen & bit)
        return fail_at(fmt::format("duplicate field `{}`", key), consumed_);
      frame.seen |= bit;
      frame.pending = static_cast<int>(i);
      break;
    }
    return true;
  }

  bool end_object() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    const Frame& frame = frames_.back();
    const auto fields = frame.record->fields;
    // Required fields are checked only when the object closes, so the error is placed at the
    // closing brace.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !(frame.seen & (FieldSet{1} << i)))
        return fail_at(fmt::format("missing field `{}`", fields[i].key), consumed_);
    }
    frames_.pop_back();
    return true;
  }

  bool start_array(std::size_t) {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    const auto slot = next_slot(consumed_ - 1);
    if (!slot)
      return false;
    if (slot->skip) {
      skip_depth_ = 1;
      return true;
    }
    // A record may also arrive as an array of its values in table order; list fields push a List
    // frame whose index counts elements.
    if (slot->kind == Kind::Record) {
      frames_.push_back(Frame{Form::Array, slot->record, nullptr, slot->target});
      return true;
    }
    if (slot->kind == Kind::TextList || slot->kind == Kind::RecordList) {
      frames_.push_back(Frame{Form::List, slot->record, slot->field, slot->target});
      return true;
    }
    return invalid_type("sequence", *slot, consumed_ - 1);
  }

  bool end_array() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    const Frame& frame = frames_.back();
    if (frame.form == Form::Array) {
      const auto fields = frame.record->fields;
      // Fields from index on were not given, so an array stopping before a required field fails,
      // e.g. [] for a FileEntry gives "invalid length 0, expected struct FileEntry with 5
      // elements", while ["a"] is enough.
      for (std::size_t i = frame.index; i < fields.size(); ++i) {
        if (fields[i].required)
          return fail_at(fmt::format("invalid length {}, expected {}", frame.index, frame.record->array_expecting),
                         consumed_);
      }
    }
    frames_.pop_back();
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    // The reader's own position is used, and a message the decoder already recorded is kept.
    if (!error)
      error = reader_message(ex.what()) + position_suffix(bytes_, position);
    return false;
  }

 private:
  enum class Form : std::uint8_t { Object, Array, List };

  struct Frame {
    Form form;
    const RecordSpec* record;  // Object, Array: the record; List: the element record, if any
    const FieldSpec* list;     // List: the list field
    void* target;
    FieldSet seen = 0;      // Object: fields given
    int pending = -1;       // Object: field awaiting its value; -1 skips it
    std::size_t index = 0;  // Array: the next field; List: elements so far
  };

  // Where the next value goes.
  struct Slot {
    bool skip = false;
    Kind kind = Kind::Record;
    const RecordSpec* record = nullptr;
    const FieldSpec* field = nullptr;
    void* target = nullptr;
  };

  static Slot field_slot(const FieldSpec& field, void* object) {
    return Slot{false, field.kind, field.record, &field, field.access(object)};
  }

  std::optional<Slot> next_slot(std::size_t at) {
    if (frames_.empty()) {
      // The first top-level value is the root record; any later top-level value fails as trailing
      // characters.
      if (root_taken_) {
        fail_at("trailing characters", at);
        return std::nullopt;
      }
      root_taken_ = true;
      return Slot{false, Kind::Record, &root_, nullptr, root_target_};
    }
    Frame& frame = frames_.back();
    switch (frame.form) {
      case Form::Object:
        if (frame.pending < 0)
          return Slot{.skip = true};
        return field_slot(frame.record->fields[static_cast<std::size_t>(frame.pending)], frame.target);
      case Form::Array: {
        const auto fields = frame.record->fields;
        // One value past the table fails, e.g. a fifth element in a SourceStamp array.
        if (frame.index >= fields.size()) {
          fail_at(fmt::format("invalid length {}, expected {}", frame.index + 1, frame.record->array_expecting), at);
          return std::nullopt;
        }
        return field_slot(fields[frame.index++], frame.target);
      }
      case Form::List: {
        // Checked before appending, so a list keeps at most max_list_elements elements and the
        // next one fails naming the list's key.
        if (frame.index == max_list_elements) {
          fail_at(fmt::format("too many `{}` (more than {})", frame.list->key, max_list_elements), at);
          return std::nullopt;
        }
        ++frame.index;
        // The element is appended before its value arrives; a text element then takes the string
        // directly, and a record element opens its own frame on it.
        void* element = frame.list->append(frame.target);
        if (frame.list->kind == Kind::TextList)
          return Slot{false, Kind::Text, nullptr, nullptr, element};
        return Slot{false, Kind::Record, frame.list->record, nullptr, element};
      }
    }
    return std::nullopt;
  }

  bool scalar(Scalar value, std::size_t end) {
    if (skip_depth_ > 0)
      return true;
    const auto slot = next_slot(end);
    if (!slot)
      return false;
    if (slot->skip)
      return true;
    switch (slot->kind) {
      case Kind::U32:
        // Values above the target's range fail, e.g. 4294967296 for a u32 gives "invalid value:
        // integer `4294967296`, expected u32".
        return unsigned_value(value, *slot, end, std::numeric_limits<std::uint32_t>::max(), [&](std::uint64_t v) {
          *static_cast<std::uint32_t*>(slot->target) = static_cast<std::uint32_t>(v);
        });
      case Kind::U64:
        return unsigned_value(value, *slot, end, std::numeric_limits<std::uint64_t>::max(),
                              [&](std::uint64_t v) { *static_cast<std::uint64_t*>(slot->target) = v; });
      case Kind::OptionalU64: {
        auto* target = static_cast<std::optional<std::uint64_t>*>(slot->target);
        // JSON null clears the optional; for plain U64 and Text a null fails as an invalid type.
        if (std::holds_alternative<Null>(value)) {
          target->reset();
          return true;
        }
        return unsigned_value(value, *slot, end, std::numeric_limits<std::uint64_t>::max(),
                              [&](std::uint64_t v) { *target = v; });
      }
      case Kind::Text:
        if (auto* text = std::get_if<std::string>(&value)) {
          *static_cast<std::string*>(slot->target) = std::move(*text);
          return true;
        }
        return invalid_type(describe(value), *slot, end);
      case Kind::OptionalText: {
        auto* target = static_cast<std::optional<std::string>*>(slot->target);
        if (std::holds_alternative<Null>(value)) {
          target->reset();
          return true;
        }
        if (auto* text = std::get_if<std::string>(&value)) {
          *target = std::move(*text);
          return true;
        }
        return invalid_type(describe(value), *slot, end);
      }
      case Kind::TextList:
      case Kind::RecordList:
      // A scalar where a record or list is expected fails, e.g. 3 for sourcestamps gives "invalid
      // type: integer `3`, expected a sequence".
      case Kind::Record:
        return invalid_type(describe(value), *slot, end);
    }
    return true;
  }

  template <class Store>
  bool unsigned_value(const Scalar& value, const Slot& slot, std::size_t end, std::uint64_t max, Store store) {
    // The reader delivers non-negative integers as unsigned, so valid values take this path.
    if (const auto* u = std::get_if<std::uint64_t>(&value)) {
      if (*u > max)
        return invalid_value(describe(value), slot, end);
      store(*u);
      return true;
    }
    // Any other signed value is negative and fails as an invalid value; a float such as 1.0 falls
    // through to invalid type.
    if (const auto* i = std::get_if<std::int64_t>(&value)) {
      // The reader gives "-0" as a signed zero.
      if (*i != 0)
        return invalid_value(describe(value), slot, end);
      store(0);
      return true;
    }
    return invalid_type(describe(value), slot, end);
  }

  bool invalid_type(std::string_view unexpected, const Slot& slot, std::size_t at) {
    return fail_at(fmt::format("invalid type: {}, expected {}", unexpected, expecting(slot.kind, slot.record)), at);
  }

  bool invalid_value(std::string_view unexpected, const Slot& slot, std::size_t at) {
    return fail_at(fmt::format("invalid value: {}, expected {}", unexpected, expecting(slot.kind, slot.record)), at);
  }

  // Returns false so that the event handler calling it makes the reader stop.
  bool fail_at(std::string message, std::size_t at) {
    if (!error)
      error = std::move(message) + position_suffix(bytes_, at);
    return false;
  }

  // The reader takes one byte past a number before it knows the number has
  // ended; that byte is not part of the value.
  std::size_t number_end() const {
    // E.g. in [12,3] the reader has taken the comma when it reports 12: consumed is 4 and the
    // result is 3, just after the 2; a number at the end of the input leaves a digit last and
    // keeps consumed.
    std::size_t end = consumed_;
    if (end == 0)
      return end;
    const char last = bytes_[end - 1];
    const bool part =
        (last >= '0' && last <= '9') || last == '.' || last == 'e' || last == 'E' || last == '+' || last == '-';
    return part ? end : end - 1;
  }

  std::string_view bytes_;
  const std::size_t& consumed_;
  const RecordSpec& root_;
  void* root_target_;
  std::vector<Frame> frames_;
  // Counts open containers being skipped; while above zero every event is accepted and ignored.
  std::size_t skip_depth_ = 0;
  bool root_taken_ = false;
};

}  // namespace

Result<void> decode(std::string_view bytes, const RecordSpec& spec, void* record) {
  std::size_t consumed = 0;
  // consumed is shared with the decoder and both iterators, so it must outlive the parse.
  Decoder decoder(bytes, consumed, spec, record);
  try {
    const char* base = bytes.data();
    // False both on a syntax error, where parse_error set the message, and when a handler stopped
    // the reader after fail_at.
    const bool ok = nlohmann::json::sax_parse(CountingIterator(base, base, &consumed),
                                              CountingIterator(base + bytes.size(), base, &consumed), &decoder);
    if (ok && !decoder.error) {
      // The reader takes a NUL byte for the end of the input. A NUL is
      // refused inside strings, so in a document that parsed it can only
      // be where the reader stopped, with more text possibly after it.
      if (const auto nul = bytes.find('\0'); nul != std::string_view::npos)
        return fail("trailing characters" + position_suffix(bytes, nul + 1));
      return {};
    }
  } catch (const std::exception& ex) {
    // An exception escaping the reader or a handler becomes the failure with its own text and no
    // position.
    return fail(ex.what());
  }
  // The generic text covers a stop that left no message.
  return fail(decoder.error.value_or("invalid JSON document"));
}

}  // namespace brannix::json
