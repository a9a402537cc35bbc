#pragma once
// Where the dictionary build's progress, note and warning lines go (standard error unless a caller collects them).
#include <functional>
#include <string>
#include <string_view>

namespace flintmoor::mobi {

using MessageSink = std::function<void(std::string_view)>;

// Writes to standard error; a failed write stops the program with an internal error.
MessageSink stderr_sink();

// A text between double quotes with \t \r \n \0 \\ \" escaped and other control characters as \u{hex}.
std::string debug_quote(std::string_view utf8);

}  // namespace flintmoor::mobi
