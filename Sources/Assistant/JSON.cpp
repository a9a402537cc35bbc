/*
 * Reads text into JSON values, writes them back, and gives typed access, equality and hashing.
 * Decoding feeds the parser's events to a builder that keeps a stack of open containers and moves
 * each finished one into its parent. Encoding walks the value recursively and leaves by an
 * exception when a number has no JSON form. Integers are kept apart from doubles so that large
 * ones aren't rounded: 64-bit ones are held as they are, and wider ones as their digits beside the
 * nearest double.
 */
#include "JSON.hpp"

#include "Catalog/Records/HashCombine.hpp"
#include "Metadata/TextTools.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace tomery::assistant {

namespace {

// Builds values straight from the reader's events, one frame per open array or object.
class Builder final : public nlohmann::json_sax<nlohmann::json> {
public:
    // Set when the outermost value is complete. Text after that value can still make the parse
    // fail, so this counts only together with the parser's own success.
    std::optional<JSON> result;
    bool tooDeep = false;
    bool notFinite = false;

    bool null() override { return add(JSON()); }
    bool boolean(bool value) override { return add(JSON(value)); }
    bool number_integer(number_integer_t value) override { return add(JSON(value)); }
    bool number_unsigned(number_unsigned_t value) override {
        // 9223372036854775807 still fits the signed type; 9223372036854775808 would turn negative
        // in it and is kept as digits instead.
        if (value > static_cast<number_unsigned_t>(INT64_MAX)) return add(JSON::wideInteger(std::to_string(value)));
        return add(JSON(value));
    }
    bool number_float(number_float_t value, const string_t& literal) override {
        if (!std::isfinite(value)) {
            notFinite = true;
            return false;
        }
        // An integer literal past 64 bits keeps its digits.
        const auto digits = std::string_view(literal).substr(literal.starts_with('-') ? 1 : 0);
        // -9223372036854775809 is all digits after its sign and is kept whole, sign included.
        // 1.5e3 holds other characters and stays a double.
        if (!digits.empty() && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
            return add(JSON::wideInteger(literal));
        return add(JSON(value));
    }
    bool string(string_t& value) override { return add(JSON(std::move(value))); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(true); }
    bool key(string_t& value) override {
        // The key waits in the object's own frame until its value is added. A nested container
        // gets a frame of its own, so the keys inside it don't overwrite this one.
        frames_.back().key = std::move(value);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    struct Frame {
        bool isObject = false;
        JSON::Array items;
        JSON::Object members;
        std::string key;
    };

    bool open(bool isObject) {
        // Checked before the push, so exactly maxDepth open containers are allowed and the next
        // one stops the parse. The limit also bounds the recursion when a decoded value is written
        // or compared.
        if (frames_.size() >= static_cast<std::size_t>(JSON::maxDepth)) {
            tooDeep = true;
            return false;
        }
        frames_.push_back({});
        frames_.back().isObject = isObject;
        return true;
    }

    bool close() {
        auto frame = std::move(frames_.back());
        // The frame must be off the stack before add runs, so that the finished container lands in
        // its parent, or in the result when it was the outermost.
        frames_.pop_back();
        return frame.isObject ? add(JSON(std::move(frame.members))) : add(JSON(std::move(frame.items)));
    }

    bool add(JSON value) {
        if (frames_.empty()) {
            result = std::move(value);
            return true;
        }
        auto& frame = frames_.back();
        // A repeated key keeps its last value: {"a":1,"a":2} decodes to a = 2.
        if (frame.isObject) frame.members.insert_or_assign(std::move(frame.key), std::move(value));
        else frame.items.push_back(std::move(value));
        return true;
    }

    std::vector<Frame> frames_;
};

// Thrown to leave the recursive writer from any depth; encode catches it and drops the partial
// text.
struct NotFinite {};

void writeString(std::string& out, std::string_view text) {
    std::string repaired;
    // Broken UTF-8 is replaced before writing, since JSON text must be valid Unicode. The repaired
    // string is declared outside this block because the view points into it for the rest of the
    // function.
    if (!metadata::text::isValidUTF8(text)) {
        repaired = metadata::text::decodeUTF8(text);
        text = repaired;
    }
    out.push_back('"');
    // Runs of bytes that need no escape go in one append.
    const auto plain = [](unsigned char byte) { return byte >= 0x20 && byte != '"' && byte != '\\'; };
    for (std::size_t i = 0; i < text.size();) {
        std::size_t end = i;
        while (end < text.size() && plain(static_cast<unsigned char>(text[end]))) ++end;
        out.append(text.data() + i, end - i);
        if (end == text.size()) break;
        i = end + 1;
        const char c = text[end];
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        }
        }
    }
    out.push_back('"');
}

void writeNumber(std::string& out, double value) {
    if (!std::isfinite(value)) throw NotFinite{};
    char digits[32];
    // Whole doubles are written as integers, so 3.0 gives 3 and -0.0 gives 0. Others get the
    // shortest text that reads back as the same double, such as 2.5.
    const auto whole = JSON::wholeNumber(value);
    const auto written = whole ? std::to_chars(digits, digits + sizeof digits, *whole)
                               : std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, written.ptr);
}

}  // namespace

void writeValue(std::string& out, const JSON& value) {
    // Must come before the switch: 18446744073709551615 has no exact double, so writing it through
    // numberValue would change its last digits.
    if (const auto* wide = std::get_if<std::shared_ptr<const JSON::Wide>>(&value.value_)) {
        out += (*wide)->digits;
        return;
    }
    switch (value.kind()) {
    case JSON::Kind::null: out += "null"; return;
    case JSON::Kind::boolean: out += *value.boolValue() ? "true" : "false"; return;
    case JSON::Kind::number:
        if (value.isExactInteger()) {
            char digits[24];
            out.append(digits, std::to_chars(digits, digits + sizeof digits, *value.exactInteger()).ptr);
            return;
        }
        writeNumber(out, *value.numberValue());
        return;
    case JSON::Kind::string: writeString(out, *value.stringValue()); return;
    case JSON::Kind::array: {
        out.push_back('[');
        bool first = true;
        for (const auto& item : *value.arrayValue()) {
            if (!first) out.push_back(',');
            first = false;
            writeValue(out, item);
        }
        out.push_back(']');
        return;
    }
    case JSON::Kind::object: {
        out.push_back('{');
        bool first = true;
        for (const auto& [key, member] : *value.objectValue()) {
            if (!first) out.push_back(',');
            first = false;
            writeString(out, key);
            out.push_back(':');
            writeValue(out, member);
        }
        out.push_back('}');
        return;
    }
    }
}


// A repeated key ends the program, as it is a mistake in the calling code. Data that may hold
// duplicates must not be passed here.
JSON JSON::object(std::initializer_list<std::pair<std::string, JSON>> members) {
    Object object;
    for (const auto& [key, value] : members) {
        if (!object.emplace(key, value).second) {
            std::fprintf(stderr, "JSON::object: the key \"%s\" is given twice\n", key.c_str());
            std::abort();
        }
    }
    return JSON(std::move(object));
}

std::expected<JSON, std::string> JSON::decode(std::string_view bytes) {
    Builder builder;
    const bool parsed = nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &builder);
    // The builder's flags are looked at only after a failure, to choose the message. Empty text
    // and a second value after the first both end in the general message.
    if (parsed && builder.result) return std::move(*builder.result);
    if (builder.tooDeep) return std::unexpected("the text is nested more than 512 levels deep");
    if (builder.notFinite) return std::unexpected("the text holds a number too large for a double");
    return std::unexpected("the text is not one JSON value");
}

std::expected<std::string, std::string> JSON::encode() const {
    std::string out;
    try {
        writeValue(out, *this);
    } catch (const NotFinite&) {
        return std::unexpected("it holds a number that isn't finite");
    }
    return out;
}

// A value that can't be encoded comes out as the text null, so callers that must tell failure from
// a real null need encode.
std::string JSON::encoded() const { return encode().value_or("null"); }

std::optional<bool> JSON::boolValue() const {
    if (const auto* value = std::get_if<bool>(&value_)) return *value;
    return std::nullopt;
}

JSON JSON::wideInteger(std::string digits) {
    JSON value;
    // Computed before the digits are moved away on the next line.
    const double nearest = std::strtod(digits.c_str(), nullptr);
    value.value_ = std::make_shared<const Wide>(Wide{nearest, std::move(digits)});
    return value;
}

std::optional<double> JSON::numberValue() const {
    if (const auto* value = std::get_if<double>(&value_)) return *value;
    if (const auto* value = std::get_if<std::shared_ptr<const Wide>>(&value_)) return (*value)->value;
    if (const auto* value = std::get_if<std::int64_t>(&value_)) return static_cast<double>(*value);
    return std::nullopt;
}

std::optional<std::int64_t> JSON::integerValue() const {
    // Uses the same open range as wholeNumber, so an integer and a double of equal value get the
    // same answer. 10000000000000000 is refused here, though exactInteger returns it.
    if (const auto* value = std::get_if<std::int64_t>(&value_))
        return *value > -9'000'000'000'000'000 && *value < 9'000'000'000'000'000 ? std::optional(*value) : std::nullopt;
    if (const auto* value = std::get_if<double>(&value_)) return wholeNumber(*value);
    return std::nullopt;
}

std::optional<std::int64_t> JSON::exactInteger() const {
    if (const auto* value = std::get_if<std::int64_t>(&value_)) return *value;
    return integerValue();
}

const std::string* JSON::stringValue() const { return std::get_if<std::string>(&value_); }

const JSON::Array* JSON::arrayValue() const {
    if (const auto* value = std::get_if<std::shared_ptr<const Array>>(&value_)) return value->get();
    return nullptr;
}

const JSON::Object* JSON::objectValue() const {
    if (const auto* value = std::get_if<std::shared_ptr<const Object>>(&value_)) return value->get();
    return nullptr;
}

const JSON* JSON::member(std::string_view key) const {
    const auto* members = objectValue();
    if (!members) return nullptr;
    const auto found = members->find(key);
    return found == members->end() ? nullptr : &found->second;
}

bool operator==(const JSON& a, const JSON& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
    case JSON::Kind::null: return true;
    case JSON::Kind::boolean: return *a.boolValue() == *b.boolValue();
    case JSON::Kind::number:
        // Two exact integers are compared as such, because 9007199254740992 and 9007199254740993
        // become the same double. Any other pair, such as an integer and a fraction, is compared
        // as doubles.
        if (a.isExactInteger() && b.isExactInteger()) return *a.exactInteger() == *b.exactInteger();
        return *a.numberValue() == *b.numberValue();
    case JSON::Kind::string: return *a.stringValue() == *b.stringValue();
    case JSON::Kind::array: return *a.arrayValue() == *b.arrayValue();
    case JSON::Kind::object: return *a.objectValue() == *b.objectValue();
    }
    return false;
}

std::size_t JSON::hash() const {
    catalog::detail::HashCombine combined;
    combined.add(kind());
    switch (kind()) {
    case Kind::null: break;
    case Kind::boolean: combined.add(*boolValue()); break;
    case Kind::number: {
        // Hashes the double even for exact integers, so that 3 and 3.0, which compare equal, also
        // hash equal. Large neighbours that share a double then share a hash, which costs a
        // collision but breaks nothing.
        const double number = *numberValue();
        combined.add(number == 0 ? 0.0 : number);  // -0 equals 0
        break;
    }
    case Kind::string: combined.add(*stringValue()); break;
    case Kind::array:
        for (const auto& item : *arrayValue()) combined.add(item);
        break;
    case Kind::object:
        for (const auto& [key, member] : *objectValue()) combined.add(key).add(member);
        break;
    }
    return combined.value();
}

std::optional<std::int64_t> JSON::wholeNumber(double value) {
    // 2.5 rounds to 3 and is refused, and NaN is refused because it never equals itself.
    if (std::round(value) != value) return std::nullopt;
    // Infinity passes the rounding test and is stopped here. Below 9e15 every whole number has its
    // own double, so the cast is exact and can't overflow.
    if (!(std::fabs(value) < 9e15)) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

}  // namespace tomery::assistant
