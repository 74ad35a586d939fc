#include "core/json.hpp"

#include <set>

#include <fmt/format.h>

namespace cvx::json {

namespace {

// nlohmann prefixes its messages with "[json.exception.parse_error.101] ";
// the player sees these texts, so keep only the description.
std::string strip_exception_id(const std::string& what) {
    if (!what.empty() && what.front() == '[') {
        auto close = what.find("] ");
        if (close != std::string::npos) return what.substr(close + 2);
    }
    return what;
}

// Copying, comparing and writing a value recurse once per level, so a deeply
// nested text (a few hundred kilobytes of "[") would overflow the stack
// wherever the parsed value is used. No record of ours nests beyond a handful.
constexpr int kMaxDepth = 128;

void check_depth(int open_containers) {
    if (open_containers >= kMaxDepth) throw ReadError("recursion limit exceeded");
}

std::string short_text(const std::string& s) {
    // Long values would flood an error text; the start is enough to recognise it.
    constexpr std::size_t kMax = 200;
    if (s.size() <= kMax) return s;
    return s.substr(0, kMax) + "...";
}

}  // namespace

Json parse_or_throw(std::string_view text) {
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        throw ReadError("expected value at line 1 column 1");

    // One set of keys per open object; a repeated key aborts the parse.
    std::vector<std::set<std::string>> open_objects;
    std::string duplicate;
    auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) -> bool {
        switch (event) {
            case Json::parse_event_t::array_start:
                check_depth(depth);
                break;
            case Json::parse_event_t::object_start:
                check_depth(depth);
                open_objects.emplace_back();
                break;
            case Json::parse_event_t::object_end:
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            case Json::parse_event_t::key: {
                auto key = parsed.get<std::string>();
                if (!open_objects.empty() && !open_objects.back().insert(key).second) {
                    duplicate = key;
                    throw ReadError(fmt::format("duplicate field `{}`", key));
                }
                break;
            }
            default:
                break;
        }
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true);
    } catch (const ReadError&) {
        throw;
    } catch (const Json::exception& e) {
        throw ReadError(strip_exception_id(e.what()));
    }
}

Result<Json> parse_strict(std::string_view text) {
    try {
        return parse_or_throw(text);
    } catch (const ReadError& e) {
        return err(e.what());
    }
}

std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
        case Json::value_t::string:
            return fmt::format("string {}", short_text(v.dump(-1, ' ', false, Json::error_handler_t::replace)));
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", v.dump());
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

std::string invalid_type(const Json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

std::string invalid_value(const Json& value, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe(value), expected);
}

Json object_of_distinct_keys(std::vector<std::pair<std::string, Json>> members) {
    Json out = Json::object();
    auto& items = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
    items.reserve(members.size());
    for (auto& [key, value] : members) items.emplace_back(std::move(key), std::move(value));
    return out;
}

std::string dump_compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_pretty(const Json& value) {
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

RecordReader::RecordReader(const Json& value, std::string record_name, std::size_t field_count)
    : value_(value), name_(std::move(record_name)), field_count_(field_count) {
    if (value.is_array()) {
        array_ = true;
    } else if (!value.is_object()) {
        throw ReadError(invalid_type(value, fmt::format("struct {}", name_)));
    }
}

const Json* RecordReader::next(std::string_view key, bool required) {
    std::size_t position = index_++;
    if (array_) {
        if (position < value_.size()) return &value_[position];
        if (required)
            throw ReadError(fmt::format("invalid length {}, expected struct {} with {} elements", value_.size(),
                                        name_, field_count_));
        return nullptr;
    }
    auto it = value_.find(key);
    if (it == value_.end()) {
        if (required) fail_missing(key);
        return nullptr;
    }
    return &*it;
}

void RecordReader::fail_missing(std::string_view key) {
    throw ReadError(fmt::format("missing field `{}`", key));
}

void RecordReader::finish() {
    if (array_ && value_.size() > field_count_)
        throw ReadError(fmt::format("invalid length {}, expected struct {} with {} elements", value_.size(), name_,
                                    field_count_));
}

}  // namespace cvx::json
