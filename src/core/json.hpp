#pragma once
// Strict JSON records. Every file, service reply and peer message the launcher
// reads goes through here, so the rules are the same everywhere: a key given
// twice is an error, unknown keys are ignored, a record may also be written as
// an array of its values in field order, integers are checked for kind and
// range, and nothing but white space may follow the value.
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace cvx::json {

using Json = nlohmann::ordered_json;

// Raised by the readers below; its text is the reader's description of the
// fault, which callers put into their own error texts.
struct ReadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One JSON value followed by nothing but white space. Rejects a key repeated
// within one object and a leading byte-order mark (which the parser would
// otherwise skip silently).
Result<Json> parse_strict(std::string_view text);

// Like parse_strict, but throws ReadError.
Json parse_or_throw(std::string_view text);

// The parser's events for one value, in order. A streamed entry arrives as
// these rather than as a parsed value, so that a record of a known shape can
// be read straight from them; value_of builds the value for any other shape.
struct Event {
    enum class Kind : std::uint8_t {
        Null, Boolean, Integer, Unsigned, Float, String, Key, ObjectStart, ObjectEnd, ArrayStart, ArrayEnd
    };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t integer = 0;
    std::uint64_t unsigned_integer = 0;
    double number = 0.0;
    std::string text;  // String and Key
};
using Events = std::vector<Event>;

// The value the events describe (their texts are moved out).
Json value_of(Events& events);

// The common shapes, read straight from the events (texts moved out); false,
// with nothing taken, for any other shape.
bool take_string(Events& events, std::string& out);
bool take_strings(Events& events, std::vector<std::string>& out);

// An object whose values are all strings of plain ASCII, as a signed
// envelope is, read without the general parser, which takes about a second
// for the megabytes of escaped text a large manifest makes. None, for
// anything else (other values, \u escapes, other bytes, a malformed text):
// the caller then parses it the general way, which gives the same values and
// the usual texts for every fault.
std::optional<std::vector<std::pair<std::string, std::string>>> plain_string_object(std::string_view text);

// One large container of a record (a manifest's file table, the patch
// state's chunk keys) handed over entry by entry while the text is parsed,
// instead of being held in the parsed value: an ordered_json object looks its
// keys up one by one, so holding a table of many thousand entries would make
// reading it quadratic. The same rules apply as in parse_or_throw.
class StreamedField {
public:
    enum class Kind { Map, Sequence };

    // The record's whole value is the container.
    static StreamedField whole(Kind kind);
    // The record's field with `key` in the object form, at `position` in the
    // array form.
    static StreamedField field(std::string key, std::size_t position, Kind kind);

    // Map only: each key, before its entry; false rejects it as given twice.
    std::function<bool(std::string&& key)> on_key;
    // Each entry (Map) or element (Sequence), in order, as its events. A
    // ReadError thrown here is kept, later entries are no longer passed on,
    // and check() raises it: a record reports its fields' faults in field
    // order.
    std::function<void(Events& entry)> on_entry;

    // Raises the first fault of an entry, if there was one.
    void check() const;

private:
    friend class StreamingBuilder;
    StreamedField(bool whole, std::string key, std::size_t position, Kind kind)
        : whole_(whole), key_(std::move(key)), position_(position), kind_(kind) {}

    bool whole_;
    std::string key_;
    std::size_t position_;
    Kind kind_;
    std::optional<std::string> fault_;
};

// parse_or_throw, with `field` passed over entry by entry. When the field's
// value has the expected kind, the value returned holds an empty container
// in its place; otherwise the value is kept, for the record reader to refuse.
Json parse_streamed(std::string_view text, StreamedField& field);

// A string as JSON text, quotes and escapes included (invalid UTF-8 becomes
// U+FFFD), for writers that assemble a large map themselves.
std::string quoted(std::string_view text);

// How a value is named in a type-mismatch text: `string "abc"`,
// `integer `-1``, `floating point `1.5``, `boolean `true``, `null`, `map`,
// `sequence`.
std::string describe(const Json& value);
// "invalid type: <describe>, expected <what>"
std::string invalid_type(const Json& value, std::string_view expected);
// "invalid value: <describe>, expected <what>"
std::string invalid_value(const Json& value, std::string_view expected);

// An object of the members in their order, built without looking any key up
// (a Json object's lookups are linear). The keys must be distinct.
Json object_of_distinct_keys(std::vector<std::pair<std::string, Json>> members);

// Compact form: no white space at all. Invalid UTF-8 in strings becomes U+FFFD.
std::string dump_compact(const Json& value);
// Indented form: two spaces per level, ": " between key and value, {} and []
// for empty containers, no line end after the last brace.
std::string dump_pretty(const Json& value);

// ---- value readers -------------------------------------------------------

template <class T, class = void>
struct Reader;

template <class T>
T read(const Json& v) {
    return Reader<T>::read(v);
}

template <>
struct Reader<Json> {
    static Json read(const Json& v) { return v; }
};

template <>
struct Reader<bool> {
    static bool read(const Json& v) {
        if (!v.is_boolean()) throw ReadError(invalid_type(v, "a boolean"));
        return v.get<bool>();
    }
};

template <>
struct Reader<std::string> {
    static std::string read(const Json& v) {
        if (!v.is_string()) throw ReadError(invalid_type(v, "a string"));
        return v.get<std::string>();
    }
};

template <>
struct Reader<double> {
    static double read(const Json& v) {
        if (!v.is_number()) throw ReadError(invalid_type(v, "f64"));
        return v.get<double>();
    }
};

template <class T>
constexpr const char* integer_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else return "i64";
}

// Integers: a number written with a fraction or an exponent is a float to the
// parser and is refused, even 5.0.
template <class T>
struct Reader<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static T read(const Json& v) {
        constexpr const char* name = integer_name<T>();
        if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                throw ReadError(invalid_value(v, name));
            return static_cast<T>(u);
        }
        if (v.is_number_integer()) {
            auto i = v.get<std::int64_t>();
            if constexpr (std::is_unsigned_v<T>) {
                if (i < 0) throw ReadError(invalid_value(v, name));
                if (static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                    throw ReadError(invalid_value(v, name));
            } else {
                if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                    i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                    throw ReadError(invalid_value(v, name));
            }
            return static_cast<T>(i);
        }
        throw ReadError(invalid_type(v, name));
    }
};

template <class T>
struct Reader<std::optional<T>> {
    static std::optional<T> read(const Json& v) {
        if (v.is_null()) return std::nullopt;
        return Reader<T>::read(v);
    }
};

template <class T>
struct Reader<std::vector<T>> {
    static std::vector<T> read(const Json& v) {
        if (!v.is_array()) throw ReadError(invalid_type(v, "a sequence"));
        std::vector<T> out;
        out.reserve(v.size());
        for (const auto& e : v) out.push_back(Reader<T>::read(e));
        return out;
    }
};

template <class T>
struct Reader<std::map<std::string, T>> {
    static std::map<std::string, T> read(const Json& v) {
        if (!v.is_object()) throw ReadError(invalid_type(v, "a map"));
        std::map<std::string, T> out;
        for (auto it = v.begin(); it != v.end(); ++it) out.emplace(it.key(), Reader<T>::read(it.value()));
        return out;
    }
};

template <class T>
struct Reader<std::unordered_map<std::string, T>> {
    static std::unordered_map<std::string, T> read(const Json& v) {
        if (!v.is_object()) throw ReadError(invalid_type(v, "a map"));
        std::unordered_map<std::string, T> out;
        for (auto it = v.begin(); it != v.end(); ++it) out.emplace(it.key(), Reader<T>::read(it.value()));
        return out;
    }
};

// ---- records -------------------------------------------------------------

// Reads one record, written either as an object keyed by field name or as an
// array of its values in field order. Fields must be read in field order.
//
//   RecordReader r(v, "LauncherConfig", 7);
//   cfg.last_email = r.optional<std::optional<std::string>>("last_email", std::nullopt);
//   ...
//   r.finish();
//
// In the array form a required field beyond the end and any element beyond
// the last field are errors; an optional field beyond the end takes its
// fallback. In the object form a missing optional field takes its fallback,
// a present one must have the right type (null only where T allows it).
class RecordReader {
public:
    RecordReader(const Json& value, std::string record_name, std::size_t field_count);
    // The same for a value the reader may take texts out of (see take_string).
    RecordReader(Json& value, std::string record_name, std::size_t field_count);

    template <class T>
    T required(std::string_view key) {
        const Json* v = next(key, true);
        return read_field<T>(*v, key);
    }

    template <class T>
    T optional(std::string_view key, T fallback) {
        const Json* v = next(key, false);
        if (!v) return fallback;
        return read_field<T>(*v, key);
    }

    // A required string field moved out of the value rather than copied, for
    // records that carry texts of megabytes. Only for a reader made on a value
    // it may change.
    std::string take_string(std::string_view key);

    // Checks what can only be checked at the end (the array form's length).
    void finish();

private:
    const Json* next(std::string_view key, bool required);
    [[noreturn]] void fail_missing(std::string_view key);

    template <class T>
    T read_field(const Json& v, std::string_view key) {
        (void)key;
        return Reader<T>::read(v);
    }

    const Json& value_;
    Json* changeable_ = nullptr;
    std::string name_;
    std::size_t field_count_;
    std::size_t index_ = 0;
    bool array_ = false;
};

// Convenience: parse text strictly and read it as T (T needs a Reader).
template <class T>
Result<T> read_text(std::string_view text) {
    try {
        return Reader<T>::read(parse_or_throw(text));
    } catch (const ReadError& e) {
        return err(e.what());
    }
}

}  // namespace cvx::json
