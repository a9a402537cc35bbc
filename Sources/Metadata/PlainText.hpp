#pragma once
// HTML or XHTML fragments to readable plain text: line breaks for lines and blocks, no tags, entities decoded.
#include <string>
#include <string_view>

namespace tomery::metadata {

class PlainText {
public:
    PlainText() = delete;
    // Text holding neither "<" nor "&" comes back unchanged.
    static std::string from(std::string_view html);
    // Decodes numeric and named character references; undecodable ones stay as written.
    static std::string decodeEntities(std::string_view text);
};

}  // namespace tomery::metadata
