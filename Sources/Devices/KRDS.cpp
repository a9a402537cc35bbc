/*
 * Decodes the tagged byte stream and picks two facts out of it. values() checks the signature and
 * lets a Reader walk the rest, one tag and one payload at a time; progress() then searches the
 * finished list and doesn't touch the bytes itself. Reader holds the only position in the stream,
 * and each successful read advances it. The first value that can't be read ends the list, because
 * without its length the start of the next one is unknown.
 */
#include "Devices/KRDS.hpp"

#include "Metadata/FileBytes.hpp"
#include "Metadata/TextTools.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace tomery::devices {

namespace {

constexpr std::int64_t lastReadThreshold = 1'000'000'000'000;

// Keeps at_ at or below the size: every read compares its width with what remains before it
// advances, so the subtraction bytes_.size() - at_ can't wrap.
class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}
    bool atEnd() const { return at_ >= bytes_.size(); }

    // Assembles big-endian bytes by shifting: 01 02 gives 0x0102, or 258. A width above 8 would
    // push the first bytes out. On a short stream the position stays where it was.
    std::optional<std::uint64_t> unsignedValue(std::size_t width) {
        if (bytes_.size() - at_ < width) return std::nullopt;
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(bytes_[at_ + i]);
        at_ += width;
        return value;
    }

    // A string: a presence byte (0x01: absent), else a 16-bit length and that many bytes of UTF-8. The outer
    // optional is empty when the stream ends inside it.
    std::optional<std::optional<std::string>> string() {
        const auto presence = unsignedValue(1);
        if (!presence) return std::nullopt;
        if (*presence == 0x01) return std::optional<std::string>{};
        const auto length = unsignedValue(2);
        if (!length || bytes_.size() - at_ < *length) return std::nullopt;
        std::string text = metadata::text::decodeUTF8(bytes_.substr(at_, *length));
        at_ += *length;
        return std::optional<std::string>(std::move(text));
    }

private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

// The value for one tag; none when the tag has no type or the stream is damaged there.
std::optional<KRDS::Value> readValue(Reader& reader, std::uint8_t tag) {
    using Type = KRDS::Value::Type;
    using Value = KRDS::Value;
    const auto integral = [&](Type type, std::size_t width, bool isSigned) -> std::optional<Value> {
        const auto raw = reader.unsignedValue(width);
        if (!raw) return std::nullopt;
        std::int64_t value = static_cast<std::int64_t>(*raw);
        if (isSigned && width < 8) {
            // Sign extension for widths under 8: flipping the sign bit and then subtracting it
            // maps the upper half to negatives. For a short FF FE, 0xFFFE ^ 0x8000 is 0x7FFE, and
            // minus 0x8000 that is -2. Eight bytes need only the cast.
            const std::uint64_t sign = std::uint64_t{1} << (width * 8 - 1);
            value = static_cast<std::int64_t>((*raw ^ sign) - sign);
        }
        return Value::integral(type, value);
    };
    // Any byte can be cast, since the enum has a fixed underlying type; one without a case, such
    // as 0x08, falls out of the switch and counts as damage.
    switch (static_cast<Type>(tag)) {
    case Type::boolValue: {
        const auto raw = reader.unsignedValue(1);
        if (!raw) return std::nullopt;
        return Value::boolean(*raw != 0);
    }
    case Type::intValue: return integral(Type::intValue, 4, true);
    case Type::longValue: return integral(Type::longValue, 8, true);
    case Type::shortValue: return integral(Type::shortValue, 2, true);
    case Type::byteValue: return integral(Type::byteValue, 1, false);
    case Type::charValue: return integral(Type::charValue, 2, false);
    case Type::doubleValue: {
        const auto raw = reader.unsignedValue(8);
        if (!raw) return std::nullopt;
        return Value::real(Type::doubleValue, std::bit_cast<double>(*raw));
    }
    case Type::floatValue: {
        const auto raw = reader.unsignedValue(4);
        if (!raw) return std::nullopt;
        return Value::real(Type::floatValue, std::bit_cast<float>(static_cast<std::uint32_t>(*raw)));
    }
    case Type::stringValue: {
        auto text = reader.string();
        if (!text) return std::nullopt;
        return Value::string(std::move(*text));
    }
    case Type::open: {
        auto name = reader.string();
        // An object must have a name, so every open value in the list has its text set; progress()
        // dereferences it on that ground.
        if (!name || !*name) return std::nullopt;
        return Value::opening(std::move(**name));
    }
    case Type::close: return Value::closing();
    }
    return std::nullopt;
}

}  // namespace

bool operator==(const KRDS::Value& a, const KRDS::Value& b) {
    using Type = KRDS::Value::Type;
    if (a.type != b.type) return false;
    switch (a.type) {
    case Type::boolValue: return a.flag == b.flag;
    case Type::doubleValue:
    case Type::floatValue: return a.number == b.number;
    case Type::stringValue:
    case Type::open: return a.text == b.text;
    case Type::close: return true;
    default: return a.integer == b.integer;
    }
}

std::optional<std::vector<KRDS::Value>> KRDS::values(std::string_view bytes) {
    if (bytes.size() < magic.size() || std::memcmp(bytes.data(), magic.data(), magic.size()) != 0)
        return std::nullopt;
    Reader reader(bytes.substr(magic.size()));
    std::vector<Value> values;
    while (!reader.atEnd()) {
        // atEnd() was false, so at least one byte is left and the tag is present.
        const auto tag = reader.unsignedValue(1);
        auto value = readValue(reader, static_cast<std::uint8_t>(*tag));
        if (!value) break;
        values.push_back(std::move(*value));
    }
    return values;
}

std::optional<KRDS::Progress> KRDS::progress(std::string_view bytes) {
    const auto values = KRDS::values(bytes);
    if (!values) return std::nullopt;
    Progress progress;
    for (std::size_t i = 0; i < values->size(); ++i) {
        const auto& opening = (*values)[i];
        if (opening.type != Value::Type::open) continue;
        // A fact already found is kept: later objects of the same name are searched only while it
        // is still missing.
        const bool wantsFraction = *opening.text == "timer.model" && !progress.fraction;
        const bool wantsTime = *opening.text == "lpr" && !progress.lastReadAt;
        if (!wantsFraction && !wantsTime) continue;
        // The scope ends at the first close after the opening; nesting is not tracked.
        for (std::size_t j = i + 1; j < values->size() && (*values)[j].type != Value::Type::close; ++j) {
            const auto& value = (*values)[j];
            // Infinite and NaN doubles are passed over and the search goes on to the next value;
            // 1.2 would become 1.
            if (wantsFraction && value.type == Value::Type::doubleValue && std::isfinite(value.number)) {
                progress.fraction = std::clamp(value.number, 0.0, 1.0);
                break;
            }
            if (wantsTime && value.type == Value::Type::longValue && value.integer > lastReadThreshold) {
                // Milliseconds to seconds: 1500000000500 becomes 1500000000.5.
                progress.lastReadAt = static_cast<double>(value.integer) / 1000.0;
                break;
            }
        }
    }
    return progress;
}

std::optional<KRDS::Progress> KRDS::progress(const std::filesystem::path& file) {
    const auto bytes = metadata::FileBytes::whole(file, maxFileBytes);
    if (!bytes) return std::nullopt;
    return progress(std::string_view(*bytes));
}

}  // namespace tomery::devices
