/*
 * Checks JSON reading and writing against tables of texts and the exact values or error messages
 * they must give. Typed reads go through read_text and a Reader specialisation, raw ones through
 * parse_strict; both return a result holding a value or an error text. The streamed reader works
 * differently: it passes the entries of one container to callbacks, returns the rest of the
 * document and throws ReadError for faults in the text. The general reader is the yardstick for
 * the streamed and the plain-object reading, so a rule changed in one of them alone shows up here.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <vector>
#include <string>

#include "core/json.hpp"

namespace {

namespace json = cvx::json;
using json::Json;

// The initial count of 0 differs on purpose from the fallback of 7 in the reader below, so a test
// can tell a fallback that was applied from a member that was never touched.
struct Sample {
    std::string name;
    std::optional<std::string> note;
    std::uint32_t count = 0;
    bool flag = false;
};

}  // namespace

// Stands outside the unnamed namespace because a specialisation must be declared in a namespace
// that encloses the template's own. It also has to come before the first read_text<Sample>, which
// would otherwise instantiate the general template.
template <>
struct cvx::json::Reader<Sample> {
    static Sample read(const Json& v) {
        // The 4 is the number of fields and reappears in the length errors, "with 4 elements". The
        // order of the reads below is the order of the array form: ["a","n",3,true] fills name,
        // note, count and flag, so swapping two reads changes what an array means.
        RecordReader r(v, "Sample", 4);
        Sample s;
        s.name = r.required<std::string>("name");
        // Absence and null are separate matters: the fallback covers a missing key, while the
        // inner std::optional is what lets an explicit null through. The count field has no such
        // inner type, so a null there is a type error.
        s.note = r.optional<std::optional<std::string>>("note", std::nullopt);
        s.count = r.optional<std::uint32_t>("count", 7);
        s.flag = r.optional<bool>("flag", false);
        r.finish();
        return s;
    }
};

namespace {

// A row gives the text and its outcome. The error of a row with ok set is left empty and is not
// compared.
struct SampleCase {
    const char* name;
    const char* text;
    bool ok;
    const char* error;  // when not ok
};

TEST(JsonRecord, ObjectAndArrayFormsAndTheirFaults) {
    // The two forms treat surplus data differently: an unknown key in an object is ignored, while
    // a fifth array element is an error. A value that is ignored is still checked for repeated
    // keys, but only within one object, so k may appear in two siblings.
    const SampleCase cases[] = {
        {"object, all fields", R"({"name":"a","note":"n","count":3,"flag":true})", true, ""},
        {"object, unknown key ignored", R"({"name":"a","extra":{"deep":[1,2]},"count":3})", true, ""},
        {"object, optional fields missing", R"({"name":"a"})", true, ""},
        {"object, required field missing", R"({"count":3})", false, "missing field `name`"},
        {"object, null where allowed", R"({"name":"a","note":null})", true, ""},
        {"object, null where not allowed", R"({"name":"a","count":null})", false,
         "invalid type: null, expected u32"},
        {"array, exact count", R"(["a","n",3,true])", true, ""},
        {"array, trailing optional fields left out", R"(["a"])", true, ""},
        {"array, one element too many", R"(["a","n",3,true,1])", false,
         "invalid length 5, expected struct Sample with 4 elements"},
        {"array, required field left out", R"([])", false,
         "invalid length 0, expected struct Sample with 4 elements"},
        {"neither object nor array", R"("a")", false, R"(invalid type: string "a", expected struct Sample)"},
        {"repeated key at the top", R"({"name":"a","name":"b"})", false, "duplicate field `name`"},
        {"repeated key deep inside an ignored value", R"({"name":"a","x":[{"k":1,"k":2}]})", false,
         "duplicate field `k`"},
        {"same key in sibling objects", R"({"name":"a","x":[{"k":1},{"k":2}],"y":{"k":3}})", true, ""},
    };
    for (const auto& c : cases) {
        auto r = json::read_text<Sample>(c.text);
        // An assertion and not an expectation: it leaves the test on a mismatch, so the error text
        // below is asked only of a read that did fail. The message takes the same care and calls
        // error() only when there is no value.
        ASSERT_EQ(r.ok(), c.ok) << c.name << ": " << (r.ok() ? "read" : r.error());
        if (!c.ok) {
            EXPECT_EQ(r.error(), c.error) << c.name;
        }
    }
}

// The table above checks only success and error texts; here the values themselves are looked at,
// once with four elements and once with fallbacks.
TEST(JsonRecord, FallbacksAndValuesLand) {
    auto full = json::read_text<Sample>(R"(["a","n",3,true])");
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(full->name, "a");
    EXPECT_EQ(full->note, "n");
    EXPECT_EQ(full->count, 3u);
    EXPECT_TRUE(full->flag);

    // Only the name is given, so the other three come from the reader: null for note, 7 for count
    // and false for flag. A count of 0 would mean that the member's initial value had survived.
    auto partial = json::read_text<Sample>(R"(["a"])");
    ASSERT_TRUE(partial.ok());
    EXPECT_EQ(partial->note, std::nullopt);
    EXPECT_EQ(partial->count, 7u);
    EXPECT_FALSE(partial->flag);
}

// One text is read as three integer types. A column holds either the number as text or the full
// error, so a row shows at once where a value stops fitting.
struct IntCase {
    const char* text;
    const char* u8;
    const char* u32;
    const char* i64;
};

// Each column: the value read, or the error text.
TEST(JsonIntegers, KindAndRange) {
    // A wrong kind and a wrong size are told apart: 256 is an integer too large for u8 and gives
    // "invalid value", while 5.0 gives "invalid type" although its value is whole. Messages print
    // the parsed number and not the source text, so 5e0 is reported as 5.0. The last row is the
    // largest unsigned 64-bit number, which is above the range of i64 too.
    const IntCase cases[] = {
        {"5", "5", "5", "5"},
        {"0", "0", "0", "0"},
        {"255", "255", "255", "255"},
        {"256", "invalid value: integer `256`, expected u8", "256", "256"},
        {"4294967295", "invalid value: integer `4294967295`, expected u8", "4294967295", "4294967295"},
        {"4294967296", "invalid value: integer `4294967296`, expected u8",
         "invalid value: integer `4294967296`, expected u32", "4294967296"},
        {"-1", "invalid value: integer `-1`, expected u8", "invalid value: integer `-1`, expected u32", "-1"},
        {"5.0", "invalid type: floating point `5.0`, expected u8", "invalid type: floating point `5.0`, expected u32",
         "invalid type: floating point `5.0`, expected i64"},
        {"5e0", "invalid type: floating point `5.0`, expected u8", "invalid type: floating point `5.0`, expected u32",
         "invalid type: floating point `5.0`, expected i64"},
        {"\"5\"", R"(invalid type: string "5", expected u8)", R"(invalid type: string "5", expected u32)",
         R"(invalid type: string "5", expected i64)"},
        {"true", "invalid type: boolean `true`, expected u8", "invalid type: boolean `true`, expected u32",
         "invalid type: boolean `true`, expected i64"},
        {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected u8",
         "invalid value: integer `18446744073709551615`, expected u32",
         "invalid value: integer `18446744073709551615`, expected i64"},
    };
    // Turns success and failure alike into text, so that one comparison serves both. The plus
    // promotes a uint8_t to int before it is converted, and the lambda is generic because the
    // three reads return different result types.
    auto show = [](auto r) { return r.ok() ? std::to_string(+*r) : r.error(); };
    for (const auto& c : cases) {
        EXPECT_EQ(show(json::read_text<std::uint8_t>(c.text)), c.u8) << c.text;
        EXPECT_EQ(show(json::read_text<std::uint32_t>(c.text)), c.u32) << c.text;
        EXPECT_EQ(show(json::read_text<std::int64_t>(c.text)), c.i64) << c.text;
    }
}

TEST(JsonTypes, MismatchNamesTheValueAndTheType) {
    // Scalars are quoted in the message with their value, but a sequence or a map is named by its
    // kind alone, so a large container does not end up in an error text.
    const std::pair<const char*, const char*> string_cases[] = {
        {"5", "invalid type: integer `5`, expected a string"},
        {"1.5", "invalid type: floating point `1.5`, expected a string"},
        {"false", "invalid type: boolean `false`, expected a string"},
        {"null", "invalid type: null, expected a string"},
        {"[]", "invalid type: sequence, expected a string"},
        {"{}", "invalid type: map, expected a string"},
    };
    for (const auto& [text, error] : string_cases) {
        auto r = json::read_text<std::string>(text);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error(), error);
    }
    auto b = json::read_text<bool>(R"("yes")");
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error(), R"(invalid type: string "yes", expected a boolean)");
}

TEST(JsonParse, OnlyWhiteSpaceAfterTheValueAndNoByteOrderMark) {
    // White space may stand on both sides of the value, but a second value, a stray comma or a
    // letter after it fails the whole text. The three bytes EF BB BF are the UTF-8 byte order
    // mark, which is not skipped.
    const std::pair<std::string, bool> cases[] = {
        {"{}", true},
        {" \t\r\n{} \n\t ", true},
        {"{} x", false},
        {"{}{}", false},
        {"[1] ,", false},
        {"", false},
        {"\xEF\xBB\xBF{}", false},
        {"{\"a\":1,}", false},
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(json::parse_strict(text).ok(), ok) << text;
    auto bom = json::parse_strict("\xEF\xBB\xBF{}");
    // The mark's first byte is already the fault, hence column 1 and not the column of the brace
    // behind it.
    EXPECT_EQ(bom.error(), "expected value at line 1 column 1");
}

// The reader follows the standard to the letter: what it refuses is named
// with its line and column, and a NUL byte is text like any other.
TEST(JsonParse, FaultsNameWhatAndWhere) {
    const std::pair<std::string, const char*> cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"{\n  \"a\": tru\n}", "expected ident at line 2 column 11"},
        {"[1,\n 2,\n x]", "expected value at line 3 column 2"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{} x", "trailing characters at line 1 column 4"},
        {std::string("{}\0x", 4), "trailing characters at line 1 column 3"},
        {"[\"abc", "EOF while parsing a string at line 1 column 5"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 1"},
        {"\"\\q\"", "invalid escape at line 1 column 3"},
        {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
        {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
        {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 8"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\xC0\xAF\"", "invalid UTF-8 in a string at line 1 column 2"},
        {"\"\xED\xA0\x80\"", "invalid UTF-8 in a string at line 1 column 2"},
        {"\"\xF4\x90\x80\x80\"", "invalid UTF-8 in a string at line 1 column 2"},
        {"\"\xE2\x82", "invalid UTF-8 in a string at line 1 column 2"},
    };
    for (const auto& [text, error] : cases) {
        auto r = json::parse_strict(text);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error(), error) << text;
    }
}

TEST(JsonParse, StringsAndNumbersAsTheStandardHasThem) {
    const std::pair<std::string, std::string> cases[] = {
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u00e9\u30C6\ud83d\ude00")", "\xC3\xA9\xE3\x83\x86\xF0\x9F\x98\x80"},
        {"\"\xC3\xA9\xF0\x9F\x98\x80\"", "\xC3\xA9\xF0\x9F\x98\x80"},
        {R"("a\u0000b")", std::string("a\0b", 3)},
    };
    for (const auto& [text, want] : cases) {
        auto r = json::read_text<std::string>(text);
        ASSERT_TRUE(r.ok()) << text << ": " << r.error();
        EXPECT_EQ(*r, want) << text;
    }
    // Whole numbers are integers while they fit in 64 bits, signed when
    // negative; anything else is a floating-point number, a tiny one zero.
    const std::pair<const char*, const char*> numbers[] = {
        {"-0", "0"},
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "1.8446744073709552e+19"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"-9223372036854775809", "-9.223372036854776e+18"},
        {"1E2", "100.0"},
        {"1e-400", "0.0"},
        {"-2.5e-3", "-0.0025"},
    };
    // Writing the value back shows its kind as well as its size: integers come out without a
    // point, floating-point numbers with a point or an exponent. So 18446744073709551615 stays
    // exact, one more turns into 1.8446744073709552e+19, and -0 is an integer that loses its sign.
    for (const auto& [text, dumped] : numbers) {
        auto r = json::parse_strict(text);
        ASSERT_TRUE(r.ok()) << text << ": " << r.error();
        EXPECT_EQ(r->dump(), dumped) << text;
    }
}

// Using a parsed value recurses once per level, so outside input may not nest
// deeper than any record of ours could need.
TEST(JsonParse, NestingIsLimitedTo128Levels) {
    auto nested = [](int levels, char open, char close, const std::string& inner) {
        return std::string(levels, open) + inner + std::string(levels, close);
    };
    // The limit is inclusive: 128 open brackets pass and the 129th is refused.
    EXPECT_TRUE(json::parse_strict(nested(128, '[', ']', "")).ok());
    auto deep = json::parse_strict(nested(129, '[', ']', ""));
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error(), "recursion limit exceeded");
    // Objects count towards the limit as arrays do. The loop builds 200 opening levels, each the
    // value of the key in the one before, then the innermost 1 and as many closing braces.
    std::string objects;
    for (int i = 0; i < 200; ++i) objects += "{\"a\":";
    objects += '1';
    objects.append(200, '}');
    EXPECT_FALSE(json::parse_strict(objects).ok());
    // The refusal has to come at the limit and not after the whole text has been descended into,
    // since 200000 nested calls could exhaust the stack.
    EXPECT_FALSE(json::parse_strict(nested(200000, '[', ']', "")).ok());
}

TEST(JsonWrite, FieldOrderCompactAndPrettyForms) {
    // The keys are set out of alphabetical order, zeta before alpha, so an object type that sorted
    // its keys would fail here.
    Json v;
    v["zeta"] = 1;
    v["alpha"] = "a";
    v["ratio"] = 0.0;
    v["whole"] = 2.0;
    v["list"] = Json::array({1, 2});
    v["empty_list"] = Json::array();
    v["empty_map"] = Json::object();
    v["nothing"] = nullptr;
    EXPECT_EQ(json::dump_compact(v),
              R"({"zeta":1,"alpha":"a","ratio":0.0,"whole":2.0,"list":[1,2],"empty_list":[],"empty_map":{},"nothing":null})");
    // Two spaces are added per level. Empty containers stay on one line, whole floating-point
    // numbers keep their ".0", and no line break follows the last brace.
    EXPECT_EQ(json::dump_pretty(v),
              "{\n"
              "  \"zeta\": 1,\n"
              "  \"alpha\": \"a\",\n"
              "  \"ratio\": 0.0,\n"
              "  \"whole\": 2.0,\n"
              "  \"list\": [\n"
              "    1,\n"
              "    2\n"
              "  ],\n"
              "  \"empty_list\": [],\n"
              "  \"empty_map\": {},\n"
              "  \"nothing\": null\n"
              "}");
}

TEST(JsonWrite, InvalidUtf8BecomesReplacementCharacter) {
    // The literal is split after \xff because a hex escape takes in as many hex digits as follow,
    // and b is one. The single bad byte becomes the three bytes of U+FFFD.
    Json v = std::string("a\xff" "b");
    EXPECT_EQ(json::dump_compact(v), "\"a\xEF\xBF\xBD" "b\"");
}

// Repeated keys are found in objects of any size, inside streamed entries as
// elsewhere; a streamed entry's events build the same value the general
// reader would.
TEST(JsonStream, EntriesArriveAsEventsUnderTheSameRules) {
    // Left open on purpose, ending in a comma: whoever uses it appends a last member and the
    // closing brace. It holds the keys k0 to k39.
    std::string wide = "{";
    for (int i = 0; i < 40; ++i) wide += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    const std::string entries = R"({"a":{"size":1,"chunks":["x"]},"b":[1,-2,2.5,"s",null,true,{"c":[]}],"w":)" + wide +
                                R"("last":{}}})";
    const std::string text = R"({"version":"1","files":)" + entries + R"(,"after":[1]})";
    // The same text read in one go gives the reference values for the streamed entries.
    auto whole = json::parse_strict(text);
    ASSERT_TRUE(whole.ok()) << whole.error();

    std::vector<std::string> keys;
    std::vector<Json> values;
    // The number is the zero-based place of the field in the array form. Here the text is an
    // object, where files stands second, so it is the name that finds it and the 5 plays no part.
    auto field = json::StreamedField::field("files", 5, json::StreamedField::Kind::Map);
    // Returning true accepts the key. Keys and values are gathered in separate lists and matched
    // by index afterwards, which relies on one on_entry call following each accepted key.
    field.on_key = [&](std::string&& k) {
        keys.push_back(std::move(k));
        return true;
    };
    field.on_entry = [&](json::Events& e) { values.push_back(json::value_of(e)); };
    Json rest = json::parse_streamed(text, field);
    // Comes after the parse, because an error thrown inside on_entry is held back until check() is
    // called. Here there is none, so it must return quietly.
    field.check();
    // The streamed field keeps its place in the rest but stays empty, since its entries went to
    // the callbacks alone.
    EXPECT_EQ(rest.dump(), R"({"version":"1","files":{},"after":[1]})");
    ASSERT_EQ(keys, (std::vector<std::string>{"a", "b", "w"}));
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(values[i], (*whole)["files"][keys[i]]) << keys[i];

    // The same in the array form, and the whole value as the container.
    auto at_position = json::StreamedField::field("files", 1, json::StreamedField::Kind::Map);
    std::size_t count = 0;
    at_position.on_key = [&](std::string&&) { return true; };
    // Takes nothing from the events. The count still reaches 3, so a callback may leave an entry
    // unread without upsetting those that follow.
    at_position.on_entry = [&](json::Events&) { ++count; };
    EXPECT_EQ(json::parse_streamed("[\"1\"," + entries + "]", at_position).dump(), R"(["1",{}])");
    EXPECT_EQ(count, 3u);
    auto whole_list = json::StreamedField::whole(json::StreamedField::Kind::Sequence);
    std::vector<std::string> strings;
    whole_list.on_entry = [&](json::Events& e) {
        std::string s;
        // The 3 in the list makes take_string return false, and the throw ends the delivery: "r"
        // is a string too but never arrives. The parse itself still returns normally with an empty
        // list, and the error surfaces in check().
        if (!json::take_string(e, s)) throw json::ReadError("not a string");
        strings.push_back(s);
    };
    EXPECT_EQ(json::parse_streamed(R"(["p","q",3,"r"])", whole_list).dump(), "[]");
    EXPECT_EQ(strings, (std::vector<std::string>{"p", "q"}));
    EXPECT_THROW(whole_list.check(), json::ReadError);

    // Faults while parsing, wherever they are.
    struct Case {
        std::string text;
        std::string error;
    };
    // With 130 levels this passes the limit of 128 by itself, without help from the two objects
    // around it.
    std::string deep = std::string(130, '[') + std::string(130, ']');
    std::string repeated_wide = wide + R"("k7":0})";
    // The faults sit in different places: among the streamed keys, inside an entry, outside the
    // container, too deep within an entry, and in the name of the streamed field itself.
    for (const auto& c : {Case{R"({"files":{"a":1,"a":2}})", "duplicate field `a`"},
                          Case{R"({"files":{"a":)" + repeated_wide + "}}", "duplicate field `k7`"},
                          Case{R"({"files":{},"x":)" + repeated_wide + "}", "duplicate field `k7`"},
                          Case{R"({"files":{"a":)" + deep + "}}", "recursion limit exceeded"},
                          Case{R"({"files":{"a":1},"files":{}})", "duplicate field `files`"}}) {
        auto f = json::StreamedField::field("files", 5, json::StreamedField::Kind::Map);
        std::set<std::string> seen;
        // The set answers false for a key it already holds, which is how the callback reports the
        // second a. Both the set and the field are made anew for every case, so no key carries
        // over.
        f.on_key = [&](std::string&& k) { return seen.insert(k).second; };
        // The callback ignores the events, yet the repeated k7 and the deep nesting within an
        // entry must still be found. The checks therefore cannot depend on the callback reading
        // anything.
        f.on_entry = [](json::Events&) {};
        try {
            json::parse_streamed(c.text, f);
            ADD_FAILURE() << c.text;
        } catch (const json::ReadError& e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.text;
        }
        // Only the refusal is compared with the general reader here, not its wording.
        EXPECT_FALSE(json::parse_strict(c.text).ok()) << c.text;
    }
}

// The fast reading of an envelope-like object accepts exactly what the
// general reader reads the same way, and declines everything else.
TEST(JsonPlainObject, AgreesWithTheGeneralReaderOrDeclines) {
    const std::string accepted[] = {
        R"({"manifestJson":"{\"a\":1}","signature":"c2ln"})",
        " {\r\n\t\"a\" : \"b\\\\c\\/d\\n\\t\\b\\f\\r\" , \"\":\"\" } \n",
        "{}",
        R"({"a":"1","a":"2"})",
    };
    for (const auto& text : accepted) {
        auto fast = json::plain_string_object(text);
        ASSERT_TRUE(fast) << text;
        auto general = json::parse_strict(text);
        // A repeated key is where the two readers part: the fast one accepts {"a":"1","a":"2"} and
        // the general one refuses it. There is then no general value to compare with, so only its
        // error is checked.
        if (!general.ok()) {
            EXPECT_EQ(general.error(), "duplicate field `a`");
            continue;
        }
        ASSERT_EQ(fast->size(), general->size()) << text;
        // Walks both results side by side by position. This works because the fast result is a
        // list of pairs in text order and the general object keeps the order of its keys.
        std::size_t i = 0;
        for (auto it = general->begin(); it != general->end(); ++it, ++i) {
            EXPECT_EQ((*fast)[i].first, it.key());
            EXPECT_EQ((*fast)[i].second, it.value().get<std::string>());
        }
    }
    for (const char* declined : {R"({"a":1})", R"({"a":"\u0041"})", "{\"a\":\"\xc3\xa9\"}", "{\"a\":\"x\ny\"}",
                                 R"({"a":"b"} x)", R"({"a":"b",})", R"(["a","b"])", R"({"a":{"b":"c"}})", R"({"a":"b)",
                                 "\xEF\xBB\xBF{}", R"({"a":"\q"})", R"({"a" "b"})", ""})
        EXPECT_FALSE(json::plain_string_object(declined)) << declined;
}

}  // namespace
