#include "core/json.hpp"

#include <memory>
#include <unordered_set>
#include <utility>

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

constexpr std::size_t kMaxDepth = 128;

std::string short_text(const std::string& s) {
    // Long values would flood an error text; the start is enough to recognise it.
    constexpr std::size_t kMax = 200;
    if (s.size() <= kMax) return s;
    return s.substr(0, kMax) + "...";
}

}  // namespace

StreamedField StreamedField::whole(Kind kind) { return StreamedField(true, {}, 0, kind); }

StreamedField StreamedField::field(std::string key, std::size_t position, Kind kind) {
    return StreamedField(false, std::move(key), position, kind);
}

void StreamedField::check() const {
    if (fault_) throw ReadError(*fault_);
}

// Builds the parsed value from the parser's events, as nlohmann's own builder
// does, but refuses a key repeated within an object, limits the nesting, and
// passes the entries of one chosen container on instead of keeping them.
class StreamingBuilder : public nlohmann::json_sax<Json> {
public:
    explicit StreamingBuilder(StreamedField* field) : field_(field) {}

    Json take() { return std::move(root_); }

    bool null() override { return value(Json(nullptr)); }
    bool boolean(bool v) override { return value(Json(v)); }
    bool number_integer(number_integer_t v) override { return value(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return value(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return value(Json(v)); }
    bool string(string_t& v) override { return value(Json(std::move(v))); }
    bool binary(binary_t& v) override { return value(Json::binary(std::vector<std::uint8_t>(v.begin(), v.end()))); }
    bool start_object(std::size_t) override { return open(Json::object(), StreamedField::Kind::Map); }
    bool start_array(std::size_t) override { return open(Json::array(), StreamedField::Kind::Sequence); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& k) override {
        Frame& top = stack_.back();
        if (stack_.size() == 1) root_key_ = k;
        if (top.streamed) {
            if (field_->on_key && !field_->on_key(k)) throw ReadError(fmt::format("duplicate field `{}`", k));
            return true;
        }
        auto& members = top.container->get_ref<Json::object_t&>();
        // Small objects are searched; a large one keeps a set of its keys.
        if (!top.keys && members.size() >= kSearchLimit) {
            top.keys = std::make_unique<std::unordered_set<std::string>>();
            for (const auto& m : members) top.keys->insert(m.first);
        }
        bool repeated = top.keys ? !top.keys->insert(k).second : members.find(k) != members.end();
        if (repeated) throw ReadError(fmt::format("duplicate field `{}`", k));
        // Appended without the map's own search: the key is known to be new.
        using Members = std::vector<std::pair<const std::string, Json>>;
        auto& list = static_cast<Members&>(members);
        list.emplace_back(std::move(k), Json());
        slot_ = &list.back().second;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        throw ReadError(strip_exception_id(e.what()));
    }

private:
    static constexpr std::size_t kSearchLimit = 16;

    struct Frame {
        Json* container;
        std::unique_ptr<std::unordered_set<std::string>> keys;
        bool streamed = false;
    };

    // Where a new value goes: the root, the entry being streamed, the end of
    // an array or the slot of the last key.
    Json* place(Json&& v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Frame& top = stack_.back();
        if (top.streamed) {
            entry_ = std::move(v);
            return &entry_;
        }
        if (top.container->is_array()) {
            top.container->push_back(std::move(v));
            return &top.container->back();
        }
        *slot_ = std::move(v);
        return slot_;
    }

    bool value(Json&& v) {
        if (!stack_.empty() && stack_.back().streamed) {
            deliver(std::move(v));
            return true;
        }
        place(std::move(v));
        return true;
    }

    bool is_streamed_position(StreamedField::Kind kind) const {
        if (!field_ || field_->kind_ != kind) return false;
        if (field_->whole_) return stack_.empty();
        if (stack_.size() != 1 || stack_.front().streamed) return false;
        const Json& root = *stack_.front().container;
        if (root.is_object()) return root_key_ == field_->key_;
        return root.size() == field_->position_ + 1;  // the new element is already placed
    }

    bool open(Json&& empty, StreamedField::Kind kind) {
        // Copying, comparing and writing a value recurse once per level, so a
        // deeply nested text would overflow the stack wherever it is used. No
        // record of ours nests beyond a handful.
        if (stack_.size() >= kMaxDepth) throw ReadError("recursion limit exceeded");
        Json* container = place(std::move(empty));
        bool streamed = is_streamed_position(kind);
        stack_.push_back(Frame{container, nullptr, streamed});
        return true;
    }

    bool close() {
        stack_.pop_back();
        if (!stack_.empty() && stack_.back().streamed) deliver(std::exchange(entry_, Json()));
        return true;
    }

    void deliver(Json&& v) {
        if (field_->fault_ || !field_->on_value) return;
        try {
            field_->on_value(std::move(v));
        } catch (const ReadError& e) {
            field_->fault_ = e.what();
        }
    }

    StreamedField* field_;
    Json root_;
    Json entry_;
    Json* slot_ = nullptr;
    std::string root_key_;
    std::vector<Frame> stack_;
};

namespace {

Json build(std::string_view text, StreamedField* field) {
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        throw ReadError("expected value at line 1 column 1");
    StreamingBuilder builder(field);
    try {
        Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
    } catch (const ReadError&) {
        throw;
    } catch (const Json::exception& e) {
        throw ReadError(strip_exception_id(e.what()));
    }
    return builder.take();
}

}  // namespace

Json parse_or_throw(std::string_view text) { return build(text, nullptr); }

Json parse_streamed(std::string_view text, StreamedField& field) { return build(text, &field); }

std::string quoted(std::string_view text) {
    return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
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
