/*
 * Pins the exact bytes the MCP server answers with, the sentences the argument readers refuse
 * with, and the JSON the schema builders write. The server tests hand one request line to handle()
 * and compare the reply text or its decoded parts. The reader tests first turn results of
 * different types into plain text, so that accepted values and refusals fit in one table of string
 * pairs. Each test builds its own server or arguments, so none depends on another having run. A
 * change of wording or key order in the tested code has to be made here too.
 */
#include "Assistant/MCPServer.hpp"
#include "Assistant/Schema.hpp"

#include "AssistantTestSupport.hpp"

#include <gtest/gtest.h>

#include <limits>

using tomery::assistant::Arguments;
using tomery::assistant::JSON;
using tomery::assistant::MCPServer;
using tomery::assistant::Schema;
using tomery::assistant::Tool;
using tomery::assistant::ToolFailure;

// Each case pairs a request line with what handle() must return for it. EXPECT_EQ lets the
// remaining cases run after a mismatch, and the printed request line tells which case it was.
TEST(MCPServer, AnswersEveryProtocolCaseByteForByte) {
    const auto server = assistanttest::stubServer();
    for (const auto& c : assistanttest::protocolCases()) EXPECT_EQ(server.handle(c.line), c.reply) << c.line;
}

// The names are compared as a sequence, not a set: "echo", "slow", "fail" is not alphabetical, so
// a server that sorted its tools would fail. Only the keys inside a tool are sorted, from
// "annotations" to "title".
TEST(MCPServer, ListsToolsInTheirGivenOrderWithSortedKeys) {
    const auto server = assistanttest::stubServer();
    const auto reply = server.handle(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
    ASSERT_TRUE(reply.has_value());
    const auto decoded = JSON::decode(*reply);
    ASSERT_TRUE(decoded.has_value());
    const auto* tools = decoded->member("result")->member("tools")->arrayValue();
    // An ASSERT, because the loop and front() below dereference this pointer.
    ASSERT_NE(tools, nullptr);
    std::vector<std::string> names;
    for (const auto& tool : *tools) names.push_back(*tool.member("name")->stringValue());
    EXPECT_EQ(names, (std::vector<std::string>{"echo", "slow", "fail", "nan", "throws", "stoppable", "big"}));
    // The first tool is encoded again from the decoded reply. The string covers its whole object,
    // including the empty "required" list, which must be written and not left out.
    EXPECT_EQ(tools->front().encoded(),
              R"({"annotations":{"destructiveHint":false,"idempotentHint":false,"openWorldHint":false,"readOnlyHint":true,)"
              R"("title":"Stub echo"},"description":"A stub tool: echo.","inputSchema":{"additionalProperties":false,)"
              R"("properties":{"a":{"description":"A number.","type":"number"},"b":{"description":"A text.",)"
              R"("type":"string"},"n":{"description":"A count.","maximum":10,"minimum":1,"type":"integer"}},)"
              R"("required":[],"type":"object"},"name":"echo","title":"Stub echo"})");
}

// The byte C3 opens a two-byte UTF-8 sequence, but "(" (28 hex) cannot continue one. Only the C3
// is replaced, by EF BF BD (U+FFFD), and the "(" after it must survive.
TEST(MCPServer, ATextThatIsNotUTF8ComesBackRepaired) {
    Tool tool;
    tool.name = "bytes";
    tool.run = [](const Arguments&) -> std::expected<JSON, ToolFailure> { return JSON(std::string("a\xC3(b")); };
    const MCPServer server("tomery", "1", "", {tool});
    // The request gives no "arguments" and the tool still runs. Its JSON result travels as encoded
    // text inside another JSON string, so the quotes round the value are part of that text and
    // appear escaped in the reply.
    EXPECT_EQ(server.handle(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"bytes"}})"),
              "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"\\\"a\xEF\xBF\xBD(b\\\"\","
              "\"type\":\"text\"}],\"isError\":false}}");
}

namespace {

// The text must be a JSON object: the decode result and objectValue() are both dereferenced
// unchecked.
Arguments argumentsOf(const char* text) { return Arguments{*JSON::decode(text)->objectValue()}; }

// T is deduced from both parameters, so the show function must take exactly the type the reader
// yields: showText for an optional string, showRequired for a plain one. A lambda would not match
// the function pointer during deduction.
template <class T>
std::string outcome(const std::expected<T, ToolFailure>& result, std::string (*show)(const T&)) {
    return result ? show(*result) : "refused: " + result.error().description;
}

// Every id adds at least one character, so an empty text means the first id and gets no comma: 3,
// 1, 3, -4 gives "3,1,3,-4".
std::string showIds(const std::vector<std::int64_t>& ids) {
    std::string text;
    for (auto id : ids) text += (text.empty() ? "" : ",") + std::to_string(id);
    return text;
}
// The added quotes keep an empty string, shown as "", apart from an absent value, shown as
// nothing.
std::string showText(const std::optional<std::string>& value) { return value ? "\"" + *value + "\"" : "nothing"; }
std::string showRequired(const std::string& value) { return "\"" + value + "\""; }
std::string showInteger(const std::optional<std::int64_t>& value) {
    return value ? std::to_string(*value) : "nothing";
}
std::string showRequiredInteger(const std::int64_t& value) { return std::to_string(value); }
// Goes through the JSON encoder because std::to_string would write 2.5 as 2.500000.
std::string showNumber(const std::optional<double>& value) { return value ? JSON(*value).encoded() : "nothing"; }
std::string showBool(const std::optional<bool>& value) { return value ? (*value ? "true" : "false") : "nothing"; }
// A semicolon follows each item, so {a, b} gives "[a;b;]". An empty list gives "[]" and stays
// distinct from an absent one.
std::string showStrings(const std::optional<std::vector<std::string>>& value) {
    if (!value) return "nothing";
    std::string text = "[";
    for (const auto& item : *value) text += item + ";";
    return text + "]";
}

}  // namespace

// Null counts as absent throughout: the optional readers yield nothing, the required ones say "is
// required.", and idList refuses it like any other bad list. A required string is refused when its
// length is zero, but two spaces pass.
TEST(Arguments, ReadersAcceptTheirKindAndRefuseWithTheExactText) {
    // "below" and "huge" sit on either side of the integer limit: 8999999999999999 is accepted,
    // while 9e15, also whole, is refused as an integer yet accepted as a number. "ids" has a
    // repeat and a negative id to show that idList keeps order, duplicates and sign.
    const auto given = argumentsOf(R"({"ids":[3,1,3,-4],"empty":[],"mixed":[1,"2"],"fraction":[1.5],"big":[9e15],
        "text":"hi","blank":"","spaces":"  ","number":2,"half":2.5,"huge":9e15,"below":8999999999999999,
        "flag":true,"null":null,"list":["a","b"],"lone":"a","numbers":[1]})");
    // Spelled out in full, apart from the refusal helper, so that one complete sentence is checked
    // without it.
    const std::string ids = "\u201Cids\u201D must be a non-empty list of book ids.";
    auto refusal = [](const char* name, const char* tail) {
        return std::string("refused: \u201C") + name + "\u201D " + tail;
    };
    const struct {
        std::string read;
        std::string expected;
    } cases[] = {
        {outcome(given.idList("ids"), showIds), "3,1,3,-4"},
        {outcome(given.idList("empty"), showIds), refusal("empty", "must be a non-empty list of book ids.")},
        {outcome(given.idList("mixed"), showIds), refusal("mixed", "must be a non-empty list of book ids.")},
        {outcome(given.idList("fraction"), showIds), refusal("fraction", "must be a non-empty list of book ids.")},
        {outcome(given.idList("big"), showIds), refusal("big", "must be a non-empty list of book ids.")},
        {outcome(given.idList("missing"), showIds), refusal("missing", "must be a non-empty list of book ids.")},
        {outcome(given.idList("null"), showIds), refusal("null", "must be a non-empty list of book ids.")},
        {outcome(given.idList("number"), showIds), refusal("number", "must be a non-empty list of book ids.")},
        {outcome(given.string("text"), showText), "\"hi\""},
        {outcome(given.string("blank"), showText), "\"\""},
        {outcome(given.string("missing"), showText), "nothing"},
        {outcome(given.string("null"), showText), "nothing"},
        {outcome(given.string("number"), showText), refusal("number", "must be a string.")},
        {outcome(given.requiredString("text"), showRequired), "\"hi\""},
        {outcome(given.requiredString("spaces"), showRequired), "\"  \""},
        {outcome(given.requiredString("blank"), showRequired), refusal("blank", "is required.")},
        {outcome(given.requiredString("missing"), showRequired), refusal("missing", "is required.")},
        {outcome(given.requiredString("null"), showRequired), refusal("null", "is required.")},
        {outcome(given.requiredString("flag"), showRequired), refusal("flag", "must be a string.")},
        {outcome(given.integer("number"), showInteger), "2"},
        {outcome(given.integer("below"), showInteger), "8999999999999999"},
        {outcome(given.integer("half"), showInteger), refusal("half", "must be a whole number.")},
        {outcome(given.integer("huge"), showInteger), refusal("huge", "must be a whole number.")},
        {outcome(given.integer("text"), showInteger), refusal("text", "must be a whole number.")},
        {outcome(given.integer("null"), showInteger), "nothing"},
        {outcome(given.requiredInteger("number"), showRequiredInteger), "2"},
        {outcome(given.requiredInteger("missing"), showRequiredInteger), refusal("missing", "is required.")},
        {outcome(given.requiredInteger("half"), showRequiredInteger), refusal("half", "must be a whole number.")},
        {outcome(given.number("half"), showNumber), "2.5"},
        {outcome(given.number("huge"), showNumber), "9e+15"},
        {outcome(given.number("text"), showNumber), refusal("text", "must be a number.")},
        {outcome(given.number("null"), showNumber), "nothing"},
        {outcome(given.boolean("flag"), showBool), "true"},
        {outcome(given.boolean("number"), showBool), refusal("number", "must be true or false.")},
        {outcome(given.boolean("missing"), showBool), "nothing"},
        {outcome(given.strings("list"), showStrings), "[a;b;]"},
        {outcome(given.strings("empty"), showStrings), "[]"},
        {outcome(given.strings("lone"), showStrings), refusal("lone", "must be a list of strings.")},
        {outcome(given.strings("numbers"), showStrings), refusal("numbers", "must be a list of strings.")},
        {outcome(given.strings("null"), showStrings), "nothing"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read, c.expected);
    EXPECT_EQ(outcome(argumentsOf(R"({"ids":[]})").idList("ids"), showIds), "refused: " + ids);
}

// Optional parts are written only when given: integer() leaves out a missing bound. An empty list
// of choices still counts as given and writes "enum":[]. nullable() turns "type":"string" into
// ["string","null"] and returns a schema without a type, or a value that isn't an object,
// unchanged.
TEST(Schema, BuildersMakeTheirObjects) {
    const struct {
        JSON schema;
        const char* written;
    } cases[] = {
        {Schema::object(JSON::object({{"ids", Schema::idList("Books.")}}), {"ids"}),
         R"({"additionalProperties":false,"properties":{"ids":{"description":"Books.","items":{"type":"integer"},)"
         R"("minItems":1,"type":"array"}},"required":["ids"],"type":"object"})"},
        {Schema::object(JSON(JSON::Object{})), R"({"additionalProperties":false,"properties":{},"required":[],"type":"object"})"},
        {Schema::integer("Count."), R"({"description":"Count.","type":"integer"})"},
        {Schema::integer("Count.", 1, 500), R"({"description":"Count.","maximum":500,"minimum":1,"type":"integer"})"},
        {Schema::integer("Count.", std::nullopt, 10), R"({"description":"Count.","maximum":10,"type":"integer"})"},
        {Schema::string("Name."), R"({"description":"Name.","type":"string"})"},
        {Schema::string("Kind.", std::vector<std::string>{"a", "b"}),
         R"({"description":"Kind.","enum":["a","b"],"type":"string"})"},
        {Schema::string("Kind.", std::vector<std::string>{}), R"({"description":"Kind.","enum":[],"type":"string"})"},
        {Schema::stringList("Tags."), R"({"description":"Tags.","items":{"type":"string"},"type":"array"})"},
        {Schema::number("Rate."), R"({"description":"Rate.","type":"number"})"},
        {Schema::boolean("On."), R"({"description":"On.","type":"boolean"})"},
        {Schema::nullable(Schema::string("Name.")), R"({"description":"Name.","type":["string","null"]})"},
        {Schema::nullable(JSON::object({{"description", "Any."}})), R"({"description":"Any."})"},
        {Schema::nullable(JSON("text")), R"("text")"},
    };
    // encoded() is compared with a C string by content, not by address, as its other side is a
    // std::string.
    for (const auto& c : cases) EXPECT_EQ(c.schema.encoded(), c.written);
}
