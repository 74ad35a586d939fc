/*
 * Reads JSON text strictly into a Json value, and turns values back into text and error messages.
 * TextReader walks the text and reports keys, scalars, starts and ends to StreamingBuilder, which
 * keeps a stack of open containers. The builder either assembles the value or, below the container
 * chosen by a StreamedField, collects each entry as a list of events for a callback; value_of,
 * take_string and take_strings turn such a list back into data. After parse_streamed, the field's
 * check() raises a fault kept from a callback. RecordReader then reads a record's fields in order,
 * from an object or an array.
 */
#include "core/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <memory>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"

namespace cvx::json {

namespace {

// The limit counts bytes: a text of 200 comes back whole, one of 201 as its first 200 bytes and
// three dots.
std::string short_text(const std::string& s) {
    // Long values would flood an error text; the start is enough to recognise it.
    constexpr std::size_t kMax = 200;
    if (s.size() <= kMax) return s;
    return s.substr(0, kMax) + "...";
}

}  // namespace

// Here the root itself is the container whose entries are streamed, so the position plays no part.
StreamedField StreamedField::whole(Kind kind) { return StreamedField(true, {}, 0, kind); }

// Names a direct child of the root in two ways: by `key` when the root is an object, by
// `position`, counted from zero, when the root is an array.
StreamedField StreamedField::field(std::string key, std::size_t position, Kind kind) {
    return StreamedField(false, std::move(key), position, kind);
}

// A fault thrown by on_entry does not stop the parse; it is stored and surfaces only here. A
// caller that skips this call after parse_streamed would take a partly handled text for a complete
// one.
void StreamedField::check() const {
    if (fault_) throw ReadError(*fault_);
}

// Rebuilds one value in a single pass. Texts are moved out of `events`, so a list serves only
// once; an empty list gives null. The list must be balanced, since a key or an end reaches for
// open.back(), which needs a container started before it.
Json value_of(Events& events) {
    Json root;
    // The containers now open, outermost first. The pointers stay valid because only the innermost
    // container grows, and whatever was open inside it has been closed by then.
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
            // place() returns the address where the empty container finally lives, so that later
            // events fill it there and nothing has to be moved when it closes.
            case Event::Kind::ObjectStart: open.push_back(place(Json::object())); break;
            case Event::Kind::ArrayStart: open.push_back(place(Json::array())); break;
            case Event::Kind::ObjectEnd:
            case Event::Kind::ArrayEnd: open.pop_back(); break;
        }
    }
    return root;
}

namespace {

// Narrower than std::isspace, which also accepts the vertical tab and the form feed and depends on
// the locale.
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Stops at text.size() when only white space is left, so callers test the bound again before
// reading text[at].
void skip_space(std::string_view text, std::size_t& at) {
    while (at < text.size() && is_json_space(text[at])) ++at;
}

// A string token at `at` of printable ASCII and the one-letter escapes.
std::optional<std::string> plain_string(std::string_view text, std::size_t& at) {
    // `at` moves past the closing quote only on success; on nullopt it stays where it was.
    if (at >= text.size() || text[at] != '"') return std::nullopt;
    // Its length first, so that a text of megabytes is copied once.
    std::size_t end = at + 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    // Each escape is two bytes that decode to one, so the raw length always suffices. A text cut
    // off after a backslash can put `end` one past its size, which is harmless as it only sizes
    // the reservation.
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
        // Control characters and bytes from 0x80 up end the run too, and leave here with nullopt,
        // as does a backslash with nothing after it.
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
    // Anything but white space after the closing brace refuses the whole text.
    if (at != text.size()) return std::nullopt;
    return members;
}

// True only for an entry that is a single string. Otherwise neither argument is touched, so the
// caller can go on to try another reading of the same events.
bool take_string(Events& events, std::string& out) {
    if (events.size() != 1 || events[0].kind != Event::Kind::String) return false;
    out = std::move(events[0].text);
    return true;
}

bool take_strings(Events& events, std::vector<std::string>& out) {
    const std::size_t n = events.size();
    if (n < 2 || events[0].kind != Event::Kind::ArrayStart || events[n - 1].kind != Event::Kind::ArrayEnd) return false;
    // All elements are checked before the first is moved, so a refusal leaves both `events` and
    // `out` as they were. A nested array fails here, because its ArrayStart is not a String. For
    // `[]` n is 2, the loop does nothing and `out` ends up empty.
    for (std::size_t i = 1; i + 1 < n; ++i)
        if (events[i].kind != Event::Kind::String) return false;
    out.clear();
    out.reserve(n - 2);
    for (std::size_t i = 1; i + 1 < n; ++i) out.push_back(std::move(events[i].text));
    return true;
}

// Builds the parsed value from the reader's events, refusing a key repeated
// within an object and passing the entries of one chosen container on as
// their events instead of keeping them.
class StreamingBuilder {
public:
    // `field` is not owned and must outlive the builder. With a null pointer nothing is streamed
    // and the whole text becomes one value.
    explicit StreamingBuilder(StreamedField* field) : field_(field) {}

    // Moves the root out, so it is to be called once, after the reader has returned.
    Json take() { return std::move(root_); }

    void null() { scalar(Event{Event::Kind::Null}); }
    void boolean(bool v) {
        Event e{Event::Kind::Boolean};
        e.boolean = v;
        scalar(std::move(e));
    }
    void integer(std::int64_t v) {
        Event e{Event::Kind::Integer};
        e.integer = v;
        scalar(std::move(e));
    }
    void unsigned_integer(std::uint64_t v) {
        Event e{Event::Kind::Unsigned};
        e.unsigned_integer = v;
        scalar(std::move(e));
    }
    void floating(double v) {
        Event e{Event::Kind::Float};
        e.number = v;
        scalar(std::move(e));
    }
    void string(std::string&& v) {
        Event e{Event::Kind::String};
        e.text = std::move(v);
        scalar(std::move(e));
    }
    void start_object() { open(Event::Kind::ObjectStart); }
    void start_array() { open(Event::Kind::ArrayStart); }
    void end_object() { close(Event::Kind::ObjectEnd); }
    void end_array() { close(Event::Kind::ArrayEnd); }

    void key(std::string&& k) {
        Frame& top = stack_.back();
        // Remembered until the next root key, because the value that may be streamed opens only
        // after this call. Keys deeper down leave it alone.
        if (stack_.size() == 1) root_key_is_field_ = field_ && k == field_->key_;
        // A key of the streamed map goes to on_key and not into the entry, so on_entry sees only
        // the events of the value. Spotting repeats is on_key's task here: it answers false for a
        // key it refuses. With no on_key set, the key is dropped.
        if (top.streamed) {
            if (!field_->on_key) return;
            // Named in the text before it is handed over.
            std::string text = fmt::format("duplicate field `{}`", k);
            if (!field_->on_key(std::move(k))) throw ReadError(std::move(text));
            return;
        }
        if (repeated(top, k)) throw ReadError(fmt::format("duplicate field `{}`", k));
        if (!top.container) {
            Event e{Event::Kind::Key};
            e.text = std::move(k);
            entry_.push_back(std::move(e));
            return;
        }
        // The member gets a null placeholder that place() overwrites. Growing the vector moves the
        // earlier members, but the containers among them are already closed, so no pointer in the
        // stack refers to them.
        top.members.emplace_back(std::move(k), Json());
        slot_ = &top.members.back().second;
    }

private:
    // Up to this many keys are compared one by one, which spares small objects a hash set. The
    // 17th key of an object finds 16 stored, builds the set from them and is looked up there.
    static constexpr std::size_t kSearchLimit = 16;

    // An open container: one of the value being built (`container`), or one
    // inside a streamed entry, which is kept as events (`container` null).
    struct Frame {
        Json* container = nullptr;
        // True for the chosen container itself. It has its place in the built value but stays
        // empty there, as its entries go to the callback.
        bool streamed = false;
        // An object's members until it closes. The map's own storage copies
        // every member (its keys are const) each time it grows, which for a
        // member holding megabytes of text doubles what reading costs.
        std::vector<std::pair<std::string, Json>> members;
        std::vector<std::string> keys;  // an entry object's first keys, searched
        std::unique_ptr<std::unordered_set<std::string>> key_set;  // all keys of a large one
    };

    // Whether `k` was seen before in the object of `f` (and remembers it).
    static bool repeated(Frame& f, const std::string& k) {
        if (!f.key_set) {
            if (f.container) {
                if (f.members.size() < kSearchLimit) {
                    for (const auto& m : f.members)
                        if (m.first == k) return true;
                    // Not recorded here: key() appends it to `members`, which is the list searched
                    // next time.
                    return false;
                }
                f.key_set = std::make_unique<std::unordered_set<std::string>>();
                for (const auto& m : f.members) f.key_set->insert(m.first);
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

    // True when the next value belongs to a streamed entry: either it is an entry itself, directly
    // in the streamed container, or it lies inside one that has been started.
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

    void scalar(Event&& e) {
        if (in_entry()) {
            entry_.push_back(std::move(e));
            // A scalar directly in the streamed container is an entry of its own. One deeper down
            // waits until its outermost container closes.
            if (stack_.back().streamed) deliver();
            return;
        }
        switch (e.kind) {
            case Event::Kind::Boolean: place(Json(e.boolean)); break;
            case Event::Kind::Integer: place(Json(e.integer)); break;
            case Event::Kind::Unsigned: place(Json(e.unsigned_integer)); break;
            case Event::Kind::Float: place(Json(e.number)); break;
            case Event::Kind::String: place(Json(std::move(e.text))); break;
            default: place(Json(nullptr)); break;
        }
    }

    // Called before the new container is pushed, so the stack holds only its parents: none for the
    // root, one for a direct child of the root. A field whose value is of the other kind, an array
    // where a map is wanted, is not streamed but built like any other value.
    bool is_streamed_position(Event::Kind kind) const {
        if (!field_) return false;
        const auto wanted = field_->kind_ == StreamedField::Kind::Map ? Event::Kind::ObjectStart : Event::Kind::ArrayStart;
        if (kind != wanted) return false;
        if (field_->whole_) return stack_.empty();
        if (stack_.size() != 1 || stack_.front().streamed) return false;
        const Json& root = *stack_.front().container;
        if (root.is_object()) return root_key_is_field_;
        // With position_ 2, the third element has just been appended and the size is 3, so 3 == 2
        // + 1 matches.
        return root.size() == field_->position_ + 1;  // the new element is already placed
    }

    void open(Event::Kind kind) {
        if (in_entry()) {
            entry_.push_back(Event{kind});
            // The null container marks this frame as part of an entry, which makes in_entry() true
            // for whatever follows inside it.
            stack_.push_back(Frame{});
            return;
        }
        // Placed before is_streamed_position() is asked, which counts the new element in an array
        // root.
        Json* container = place(kind == Event::Kind::ObjectStart ? Json::object() : Json::array());
        Frame frame;
        frame.container = container;
        frame.streamed = is_streamed_position(kind);
        stack_.push_back(std::move(frame));
    }

    void close(Event::Kind kind) {
        // Read before the frame is popped, as the steps below still need it.
        const bool entry_container = !stack_.back().container;
        if (kind == Event::Kind::ObjectEnd && !entry_container) {
            // Moved in once, into room made for all: the keys are known to be distinct.
            Frame& top = stack_.back();
            auto& items = static_cast<Json::object_t::Container&>(top.container->get_ref<Json::object_t&>());
            items.reserve(top.members.size());
            for (auto& [key, value] : top.members) items.emplace_back(std::move(key), std::move(value));
        }
        stack_.pop_back();
        if (entry_container) {
            entry_.push_back(Event{kind});
            // An entry's containers lie inside the streamed one, so after the pop there is still a
            // frame. If that frame is the streamed container, the entry is complete.
            if (stack_.back().streamed) deliver();
        }
    }

    // After the first fault later entries are dropped, yet the text is read to its end, so a
    // syntax error further on is thrown in preference to the stored fault. Only ReadError is held
    // back; other exceptions from the callback pass through.
    void deliver() {
        if (!field_->fault_ && field_->on_entry) {
            try {
                field_->on_entry(entry_);
            } catch (const ReadError& e) {
                field_->fault_ = e.what();
            }
        }
        // Cleared in every case, so that the next entry starts empty and skipped entries do not
        // pile up in memory.
        entry_.clear();
    }

    StreamedField* field_;
    Json root_;
    Events entry_;  // the streamed entry being read
    // Points into the members of the innermost object and is set by key() before each member's
    // value. Once a nested object closes it is stale until the next key, which the reader reports
    // before any further value of the outer object.
    Json* slot_ = nullptr;
    bool root_key_is_field_ = false;
    std::vector<Frame> stack_;
};

namespace {

// Copying, comparing and writing a value recurse once per level, so a deeply
// nested text would overflow the stack wherever it is used. No record of ours
// nests beyond a handful.
constexpr std::size_t kMaxDepth = 128;

// A strict reader of JSON text (RFC 8259) that hands each value to the
// builder as it is read. White space costs nothing, a string is decoded once
// into a text of its own length, and a fault names its line and column.
class TextReader {
public:
    TextReader(std::string_view text, StreamingBuilder& out)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), out_(out) {}

    void read() {
        skip_space();
        value(0);
        skip_space();
        if (p_ != end_) fail("trailing characters");
    }

private:
    // "{what} at line {} column {}": the column of the offending byte, or
    // of the last one read at the end of the text.
    [[noreturn]] void fail(std::string_view what) const { fail_at(what, p_); }
    // Lines are counted by walking the text again from its start, so that keeping count costs
    // nothing unless there is a fault.
    [[noreturn]] void fail_at(std::string_view what, const char* at) const {
        std::size_t line = 1;
        const char* line_start = begin_;
        for (const char* c = begin_; c < at; ++c)
            if (*c == '\n') {
                ++line;
                line_start = c + 1;
            }
        // Columns count bytes from 1. In `[1, x]` the x is at offset 4 and gives column 5; the
        // text `[1` ends at offset 2 and gives column 2, that of its last byte.
        const std::size_t column = static_cast<std::size_t>(at - line_start) + (at < end_ ? 1 : 0);
        throw ReadError(fmt::format("{} at line {} column {}", what, line, column));
    }

    void skip_space() {
        while (p_ != end_ && is_json_space(*p_)) ++p_;
    }

    // Expects p_ on the first byte of the value, white space already skipped, and leaves it just
    // past the last one. What may follow is for the caller to judge.
    void value(std::size_t depth) {
        if (p_ == end_) fail("EOF while parsing a value");
        switch (*p_) {
            case '{': object(depth); return;
            case '[': array(depth); return;
            case '"': out_.string(string()); return;
            case 't': literal("true"); out_.boolean(true); return;
            case 'f': literal("false"); out_.boolean(false); return;
            case 'n': literal("null"); out_.null(); return;
            default:
                // Only a minus or a digit starts a number, so `+1` and `.5` end as "expected
                // value".
                if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
                    number();
                    return;
                }
                fail("expected value");
        }
    }

    void enter(std::size_t depth) const {
        // The outermost container has depth 0, so 128 nested containers pass and the 129th is
        // refused. This message carries no line or column.
        if (depth >= kMaxDepth) throw ReadError("recursion limit exceeded");
    }

    void object(std::size_t depth) {
        enter(depth);
        ++p_;
        // Must come before the first key, since the builder's key() works on the top frame of its
        // stack.
        out_.start_object();
        skip_space();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            out_.end_object();
            return;
        }
        for (;;) {
            if (p_ == end_) fail("EOF while parsing an object");
            if (*p_ != '"') fail("key must be a string");
            out_.key(string());
            skip_space();
            if (p_ == end_) fail("EOF while parsing an object");
            if (*p_ != ':') fail("expected `:`");
            ++p_;
            skip_space();
            value(depth + 1);
            skip_space();
            if (p_ == end_) fail("EOF while parsing an object");
            if (*p_ == '}') {
                ++p_;
                out_.end_object();
                return;
            }
            if (*p_ != ',') fail("expected `,` or `}`");
            ++p_;
            skip_space();
            // Without this test `{"a":1,}` would still be refused, but with the less helpful "key
            // must be a string".
            if (p_ != end_ && *p_ == '}') fail("trailing comma");
        }
    }

    void array(std::size_t depth) {
        enter(depth);
        ++p_;
        out_.start_array();
        skip_space();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            out_.end_array();
            return;
        }
        for (;;) {
            value(depth + 1);
            skip_space();
            if (p_ == end_) fail("EOF while parsing a list");
            if (*p_ == ']') {
                ++p_;
                out_.end_array();
                return;
            }
            if (*p_ != ',') fail("expected `,` or `]`");
            ++p_;
            skip_space();
            if (p_ != end_ && *p_ == ']') fail("trailing comma");
        }
    }

    void literal(std::string_view word) {
        // The word is matched byte by byte: `tru` fails at the end of the text, `trux` at the x.
        // In `truex` the word matches and the x is left for the caller to refuse.
        for (char c : word) {
            if (p_ == end_) fail("EOF while parsing a value");
            if (*p_ != c) fail("expected ident");
            ++p_;
        }
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    // Integers without a fraction or an exponent are integers (signed when
    // negative) as long as they fit in 64 bits, numbers otherwise.
    void number() {
        const char* start = p_;
        if (*p_ == '-') ++p_;
        if (p_ == end_) fail("EOF while parsing a value");
        if (*p_ == '0') {
            // A leading zero stands alone: `0` and `0.5` pass, `01` does not.
            ++p_;
            if (p_ != end_ && is_digit(*p_)) fail("invalid number");
        } else if (is_digit(*p_)) {
            while (p_ != end_ && is_digit(*p_)) ++p_;
        } else {
            fail("invalid number");
        }
        bool whole = true;
        if (p_ != end_ && *p_ == '.') {
            whole = false;
            ++p_;
            if (p_ == end_ || !is_digit(*p_)) fail(p_ == end_ ? "EOF while parsing a value" : "invalid number");
            while (p_ != end_ && is_digit(*p_)) ++p_;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            whole = false;
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_ || !is_digit(*p_)) fail(p_ == end_ ? "EOF while parsing a value" : "invalid number");
            while (p_ != end_ && is_digit(*p_)) ++p_;
        }
        // `7` is reported as unsigned, `-7` as signed, `7.0` and `7e0` as floating.
        // 18446744073709551616 is one more than 64 bits hold, so from_chars reports an error and
        // the text is read again below as a double.
        if (whole) {
            if (*start == '-') {
                std::int64_t v = 0;
                if (std::from_chars(start, p_, v).ec == std::errc{}) return out_.integer(v);
            } else {
                std::uint64_t v = 0;
                if (std::from_chars(start, p_, v).ec == std::errc{}) return out_.unsigned_integer(v);
            }
        }
        double v = 0;
        // from_chars gives the same error for too large and too small and leaves v unset, so
        // strtod_l decides: 1e400 becomes infinite and is refused, 1e-400 becomes zero and is
        // kept. It needs a terminated text, hence the copy.
        auto [end, ec] = std::from_chars(start, p_, v);
        if (ec == std::errc::result_out_of_range) {
            // Too small is still a number (a subnormal one, or zero); too
            // large is none. The C locale reads the point as JSON means it.
            static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
            v = ::strtod_l(std::string(start, p_).c_str(), nullptr, c_locale);
            // p_ is already past the number, so the fault is placed at its first byte.
            if (!std::isfinite(v)) fail_at("number out of range", start);
        } else if (ec != std::errc{} || end != p_) {
            fail_at("invalid number", start);
        }
        out_.floating(v);
    }

    // The string at the opening quote, decoded.
    std::string string() {
        ++p_;
        // Its length first, so that a text of megabytes is copied once and
        // never grown.
        const char* close = p_;
        for (;;) {
            close = static_cast<const char*>(std::memchr(close, '"', static_cast<std::size_t>(end_ - close)));
            if (!close) {
                close = end_;
                break;
            }
            // A quote ends the string only after an even number of backslashes. In `a\"b"` the
            // first quote follows one and is skipped; in `a\\"` the quote follows two, which are
            // an escaped backslash, and closes the string.
            std::size_t backslashes = 0;
            for (const char* b = close; b > p_ && b[-1] == '\\'; --b) ++backslashes;
            if (backslashes % 2 == 0) break;
            ++close;
        }
        std::string out;
        out.reserve(static_cast<std::size_t>(close - p_));
        for (;;) {
            const char* run = p_;
            while (p_ != end_) {
                auto c = static_cast<unsigned char>(*p_);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++p_;
            }
            out.append(run, static_cast<std::size_t>(p_ - run));
            if (p_ == end_) fail("EOF while parsing a string");
            auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return out;
            }
            if (c == '\\') {
                escape(out);
            } else if (c < 0x20) {
                fail("control character (\\u0000-\\u001F) found while parsing a string");
            } else {
                utf8_sequence(out);
            }
        }
    }

    void escape(std::string& out) {
        // p_ is on the backslash and ends up past the whole escape.
        ++p_;
        if (p_ == end_) fail("EOF while parsing a string");
        switch (*p_++) {
            case '"': out += '"'; return;
            case '\\': out += '\\'; return;
            case '/': out += '/'; return;
            case 'b': out += '\b'; return;
            case 'f': out += '\f'; return;
            case 'n': out += '\n'; return;
            case 'r': out += '\r'; return;
            case 't': out += '\t'; return;
            case 'u': break;
            // The switch has already stepped over the letter; going back one makes the fault name
            // it.
            default: --p_; fail("invalid escape");
        }
        std::uint32_t code = hex4();
        if (code >= 0xDC00 && code <= 0xDFFF) fail("lone trailing surrogate in hex escape");
        if (code >= 0xD800 && code <= 0xDBFF) {
            // The length is tested first, so that p_[1] is not read beyond the end of the text.
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') fail("lone leading surrogate in hex escape");
            p_ += 2;
            std::uint32_t low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        text::append_utf8(out, code);
    }

    // Exactly four digits in either case, so the result is at most 0xFFFF. On a bad digit p_ still
    // points at it for the message.
    std::uint32_t hex4() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            if (p_ == end_) fail("EOF while parsing a string");
            char c = *p_;
            std::uint32_t d;
            if (c >= '0' && c <= '9') d = static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') d = static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') d = static_cast<std::uint32_t>(c - 'A' + 10);
            else fail("invalid escape");
            v = v * 16 + d;
            ++p_;
        }
        return v;
    }

    // One well-formed UTF-8 sequence, copied as it is.
    void utf8_sequence(std::string& out) {
        const std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
        const std::size_t n = text::utf8_sequence_length(rest, 0);
        if (n == 0) fail("invalid UTF-8 in a string");
        out.append(p_, n);
        p_ += n;
    }

    // The reader holds only pointers into the caller's text, which must outlive it. p_ moves
    // between begin_ and end_, and is compared with end_ before it is read.
    const char* begin_;
    const char* p_;
    const char* end_;
    StreamingBuilder& out_;
};

// The value is taken only after read() returns; if it throws, the partly built one is discarded
// with the builder.
Json build(std::string_view text, StreamedField* field) {
    StreamingBuilder builder(field);
    TextReader(text, builder).read();
    return builder.take();
}

}  // namespace

Json parse_or_throw(std::string_view text) { return build(text, nullptr); }

// In the returned value the streamed container is present but empty. Call field.check() before
// relying on the entries.
Json parse_streamed(std::string_view text, StreamedField& field) { return build(text, &field); }

// Going through a Json string adds the quotes and escapes. The `replace` handler puts U+FFFD for
// invalid UTF-8, where the default handler would throw.
std::string quoted(std::string_view text) {
    return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Only a ReadError becomes an error result; other exceptions, such as a failed allocation, still
// reach the caller.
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
            // Shortened after quoting, so the quotes and escapes count towards the limit and a
            // long text loses its closing quote.
            return fmt::format("string {}", short_text(v.dump(-1, ' ', false, Json::error_handler_t::replace)));
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_float:
            // dump() writes 1.0 with its point, which keeps it distinct from an integer in the
            // message.
            return fmt::format("floating point `{}`", v.dump());
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

// For a value of the wrong kind, as in "invalid type: integer `7`, expected a string";
// invalid_value() serves where the kind fits but the value does not.
std::string invalid_type(const Json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

std::string invalid_value(const Json& value, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe(value), expected);
}

// The caller vouches that the keys are distinct. Nothing is compared here, as appending through
// the container base bypasses the map's own search, and the order of `members` is kept.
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

// A record may come as an object or as an array of its fields in order; any other kind is refused
// at once. `field_count` matters only for the array form.
RecordReader::RecordReader(const Json& value, std::string record_name, std::size_t field_count)
    : value_(value), name_(std::move(record_name)), field_count_(field_count) {
    if (value.is_array()) {
        array_ = true;
    } else if (!value.is_object()) {
        throw ReadError(invalid_type(value, fmt::format("struct {}", name_)));
    }
}

RecordReader::RecordReader(Json& value, std::string record_name, std::size_t field_count)
    : RecordReader(static_cast<const Json&>(value), std::move(record_name), field_count) {
    // Kept as a pointer, so the caller's value must outlive the reader. It is what permits
    // take_string().
    changeable_ = &value;
}

// Moves the text out instead of copying it, so a field should be taken once: the string left in
// the value is in a moved-from state.
std::string RecordReader::take_string(std::string_view key) {
    if (!changeable_) throw std::logic_error("take_string on a value the reader may not change");
    const Json* v = next(key, true);
    if (!v->is_string()) throw ReadError(invalid_type(*v, "a string"));
    // `v` lies inside *changeable_, which the caller handed over as changeable.
    return std::move(const_cast<Json*>(v)->get_ref<std::string&>());
}

const Json* RecordReader::next(std::string_view key, bool required) {
    // Counts every call, for objects too. In the array form the count is the field's position, so
    // callers must ask for all fields in their declared order, including optional ones.
    std::size_t position = index_++;
    if (array_) {
        // An array may end early if only optional fields are left out: with two elements, a third
        // call finds position 2 beyond the size and returns null unless the field is required.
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

// Refuses an array with more elements than the record has fields, such as four for three. Members
// of an object that no one asked for are let through.
void RecordReader::finish() {
    if (array_ && value_.size() > field_count_)
        throw ReadError(fmt::format("invalid length {}, expected struct {} with {} elements", value_.size(), name_,
                                    field_count_));
}

}  // namespace cvx::json
