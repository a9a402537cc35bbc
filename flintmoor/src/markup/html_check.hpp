#pragma once
// Self-check of the assembled book text before it becomes text records.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flintmoor::html_check {

// Issues in order: "HTML parse: ...", "corruption scan: ...", "tag balance: ..."; empty when the text passed.
std::vector<std::string> html_self_check(std::string_view text);

// Description of the first UTF-8 error ("invalid utf-8 sequence of N bytes from index I" or
// "incomplete utf-8 byte sequence from index I"); nothing for valid text.
std::optional<std::string> utf8_error(std::string_view text);
// Double-quoted, with quotes, backslashes and control characters escaped by a backslash.
std::string quote(std::string_view text);

// A forgiving XML pull reader: end tags are not matched against start tags, white space after a closing
// tag's name is ignored. Reports only unreadable markup.
struct XmlEvent {
    enum Kind { Start, End, Empty, Text, Other, Eof, Error } kind = Eof;
    std::string_view name;   // element name (Start, End, Empty)
    std::size_t position = 0;  // byte offset of the event (for errors: where reading stopped)
    std::size_t end = 0;       // offset just after the event
    std::string error;
};

class XmlPullReader {
public:
    explicit XmlPullReader(std::string_view text, std::size_t start = 0) : text_(text), pos_(start) {}
    XmlEvent next();

private:
    XmlEvent read_event();
    std::string_view text_;
    std::size_t pos_ = 0;
    bool failed_ = false;
};

}  // namespace flintmoor::html_check
