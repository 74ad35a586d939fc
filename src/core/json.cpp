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

Json value_of(Events& events) {
    Json root;
    std::vector<Json*> open;
    Json* slot = nullptr;  // the member of the last key
    auto place = [&](Json&& v) -> Json* {
        if (open.empty()) {
            root = std::move(v);
            return &root;
        }
        if (open.back()->is_array()) {
            open.back()->push_back(std::move(v));
            return &open.back()->back();
        }
        *slot = std::move(v);
        return slot;
    };
    using Members = std::vector<std::pair<const std::string, Json>>;
    for (auto& e : events) {
        switch (e.kind) {
            case Event::Kind::Null: place(Json(nullptr)); break;
            case Event::Kind::Boolean: place(Json(e.boolean)); break;
            case Event::Kind::Integer: place(Json(e.integer)); break;
            case Event::Kind::Unsigned: place(Json(e.unsigned_integer)); break;
            case Event::Kind::Float: place(Json(e.number)); break;
            case Event::Kind::String: place(Json(std::move(e.text))); break;
            case Event::Kind::Key: {
                // Keys were checked for repeats while parsing.
                auto& list = static_cast<Members&>(open.back()->get_ref<Json::object_t&>());
                list.emplace_back(std::move(e.text), Json());
                slot = &list.back().second;
                break;
            }
            case Event::Kind::ObjectStart: open.push_back(place(Json::object())); break;
            case Event::Kind::ArrayStart: open.push_back(place(Json::array())); break;
            case Event::Kind::ObjectEnd:
            case Event::Kind::ArrayEnd: open.pop_back(); break;
        }
    }
    return root;
}

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skip_space(std::string_view text, std::size_t& at) {
    while (at < text.size() && is_json_space(text[at])) ++at;
}

// A string token at `at` of printable ASCII and the one-letter escapes.
std::optional<std::string> plain_string(std::string_view text, std::size_t& at) {
    if (at >= text.size() || text[at] != '"') return std::nullopt;
    // Its length first, so that a text of megabytes is copied once.
    std::size_t end = at + 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    std::string out;
    out.reserve(end - at);
    std::size_t i = at + 1;
    for (;;) {
        std::size_t run = i;
        while (i < text.size()) {
            auto c = static_cast<unsigned char>(text[i]);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
            ++i;
        }
        out.append(text.data() + run, i - run);
        if (i >= text.size()) return std::nullopt;
        char c = text[i];
        if (c == '"') break;
        if (c != '\\' || i + 1 >= text.size()) return std::nullopt;
        switch (text[i + 1]) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            default: return std::nullopt;
        }
        i += 2;
    }
    at = i + 1;
    return out;
}

}  // namespace

std::optional<std::vector<std::pair<std::string, std::string>>> plain_string_object(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> members;
    std::size_t at = 0;
    skip_space(text, at);
    if (at >= text.size() || text[at] != '{') return std::nullopt;
    ++at;
    skip_space(text, at);
    if (at < text.size() && text[at] == '}') {
        ++at;
    } else {
        for (;;) {
            skip_space(text, at);
            auto key = plain_string(text, at);
            if (!key) return std::nullopt;
            skip_space(text, at);
            if (at >= text.size() || text[at] != ':') return std::nullopt;
            ++at;
            skip_space(text, at);
            auto value = plain_string(text, at);
            if (!value) return std::nullopt;
            members.emplace_back(std::move(*key), std::move(*value));
            skip_space(text, at);
            if (at >= text.size()) return std::nullopt;
            if (text[at] == '}') {
                ++at;
                break;
            }
            if (text[at] != ',') return std::nullopt;
            ++at;
        }
    }
    skip_space(text, at);
    if (at != text.size()) return std::nullopt;
    return members;
}

bool take_string(Events& events, std::string& out) {
    if (events.size() != 1 || events[0].kind != Event::Kind::String) return false;
    out = std::move(events[0].text);
    return true;
}

bool take_strings(Events& events, std::vector<std::string>& out) {
    const std::size_t n = events.size();
    if (n < 2 || events[0].kind != Event::Kind::ArrayStart || events[n - 1].kind != Event::Kind::ArrayEnd) return false;
    for (std::size_t i = 1; i + 1 < n; ++i)
        if (events[i].kind != Event::Kind::String) return false;
    out.clear();
    out.reserve(n - 2);
    for (std::size_t i = 1; i + 1 < n; ++i) out.push_back(std::move(events[i].text));
    return true;
}

// Builds the parsed value from the parser's events, as nlohmann's own builder
// does, but refuses a key repeated within an object, limits the nesting, and
// passes the entries of one chosen container on as their events instead of
// keeping them.
class StreamingBuilder : public nlohmann::json_sax<Json> {
public:
    explicit StreamingBuilder(StreamedField* field) : field_(field) {}

    Json take() { return std::move(root_); }

    bool null() override { return scalar(Event{Event::Kind::Null}); }
    bool boolean(bool v) override {
        Event e{Event::Kind::Boolean};
        e.boolean = v;
        return scalar(std::move(e));
    }
    bool number_integer(number_integer_t v) override {
        Event e{Event::Kind::Integer};
        e.integer = v;
        return scalar(std::move(e));
    }
    bool number_unsigned(number_unsigned_t v) override {
        Event e{Event::Kind::Unsigned};
        e.unsigned_integer = v;
        return scalar(std::move(e));
    }
    bool number_float(number_float_t v, const string_t&) override {
        Event e{Event::Kind::Float};
        e.number = v;
        return scalar(std::move(e));
    }
    bool string(string_t& v) override {
        Event e{Event::Kind::String};
        // Copied, not moved: the lexer keeps its buffer's room for the next text.
        e.text = v;
        return scalar(std::move(e));
    }
    bool binary(binary_t&) override { return true; }  // JSON text has none
    bool start_object(std::size_t) override { return open(Event::Kind::ObjectStart); }
    bool start_array(std::size_t) override { return open(Event::Kind::ArrayStart); }
    bool end_object() override { return close(Event::Kind::ObjectEnd); }
    bool end_array() override { return close(Event::Kind::ArrayEnd); }

    bool key(string_t& k) override {
        Frame& top = stack_.back();
        if (stack_.size() == 1) root_key_ = k;
        if (top.streamed) {
            if (field_->on_key && !field_->on_key(std::string(k))) throw ReadError(fmt::format("duplicate field `{}`", k));
            return true;
        }
        if (repeated(top, k)) throw ReadError(fmt::format("duplicate field `{}`", k));
        if (!top.container) {
            Event e{Event::Kind::Key};
            e.text = k;
            entry_.push_back(std::move(e));
            return true;
        }
        // Appended without the map's own search: the key is known to be new.
        using Members = std::vector<std::pair<const std::string, Json>>;
        auto& list = static_cast<Members&>(top.container->get_ref<Json::object_t&>());
        list.emplace_back(k, Json());
        slot_ = &list.back().second;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        throw ReadError(strip_exception_id(e.what()));
    }

private:
    static constexpr std::size_t kSearchLimit = 16;

    // An open container: one of the value being built (`container`), or one
    // inside a streamed entry, which is kept as events (`container` null).
    struct Frame {
        Json* container = nullptr;
        bool streamed = false;
        std::vector<std::string> keys;  // an entry object's first keys, searched
        std::unique_ptr<std::unordered_set<std::string>> key_set;  // all keys of a large one
    };

    // Whether `k` was seen before in the object of `f` (and remembers it).
    static bool repeated(Frame& f, const std::string& k) {
        if (!f.key_set) {
            if (f.container) {
                const auto& members = f.container->get_ref<const Json::object_t&>();
                if (members.size() < kSearchLimit) return members.find(k) != members.end();
                f.key_set = std::make_unique<std::unordered_set<std::string>>();
                for (const auto& m : members) f.key_set->insert(m.first);
            } else {
                if (f.keys.size() < kSearchLimit) {
                    for (const auto& seen : f.keys)
                        if (seen == k) return true;
                    f.keys.push_back(k);
                    return false;
                }
                f.key_set = std::make_unique<std::unordered_set<std::string>>(f.keys.begin(), f.keys.end());
            }
        }
        return !f.key_set->insert(k).second;
    }

    bool in_entry() const { return !stack_.empty() && (stack_.back().streamed || !stack_.back().container); }

    // Where a new value of the built value goes: the root, the end of an
    // array or the slot of the last key.
    Json* place(Json&& v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Frame& top = stack_.back();
        if (top.container->is_array()) {
            top.container->push_back(std::move(v));
            return &top.container->back();
        }
        *slot_ = std::move(v);
        return slot_;
    }

    bool scalar(Event&& e) {
        if (in_entry()) {
            entry_.push_back(std::move(e));
            if (stack_.back().streamed) deliver();
            return true;
        }
        switch (e.kind) {
            case Event::Kind::Boolean: place(Json(e.boolean)); break;
            case Event::Kind::Integer: place(Json(e.integer)); break;
            case Event::Kind::Unsigned: place(Json(e.unsigned_integer)); break;
            case Event::Kind::Float: place(Json(e.number)); break;
            case Event::Kind::String: place(Json(std::move(e.text))); break;
            default: place(Json(nullptr)); break;
        }
        return true;
    }

    bool is_streamed_position(Event::Kind kind) const {
        if (!field_) return false;
        const auto wanted = field_->kind_ == StreamedField::Kind::Map ? Event::Kind::ObjectStart : Event::Kind::ArrayStart;
        if (kind != wanted) return false;
        if (field_->whole_) return stack_.empty();
        if (stack_.size() != 1 || stack_.front().streamed) return false;
        const Json& root = *stack_.front().container;
        if (root.is_object()) return root_key_ == field_->key_;
        return root.size() == field_->position_ + 1;  // the new element is already placed
    }

    bool open(Event::Kind kind) {
        // Copying, comparing and writing a value recurse once per level, so a
        // deeply nested text would overflow the stack wherever it is used. No
        // record of ours nests beyond a handful.
        if (stack_.size() >= kMaxDepth) throw ReadError("recursion limit exceeded");
        if (in_entry()) {
            entry_.push_back(Event{kind});
            stack_.push_back(Frame{});
            return true;
        }
        Json* container = place(kind == Event::Kind::ObjectStart ? Json::object() : Json::array());
        Frame frame;
        frame.container = container;
        frame.streamed = is_streamed_position(kind);
        stack_.push_back(std::move(frame));
        return true;
    }

    bool close(Event::Kind kind) {
        const bool entry_container = !stack_.back().container;
        stack_.pop_back();
        if (entry_container) {
            entry_.push_back(Event{kind});
            if (stack_.back().streamed) deliver();
        }
        return true;
    }

    void deliver() {
        if (!field_->fault_ && field_->on_entry) {
            try {
                field_->on_entry(entry_);
            } catch (const ReadError& e) {
                field_->fault_ = e.what();
            }
        }
        entry_.clear();
    }

    StreamedField* field_;
    Json root_;
    Events entry_;  // the streamed entry being read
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
