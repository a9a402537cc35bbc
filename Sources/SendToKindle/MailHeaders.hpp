#pragma once
// Header texts made from book data and settings. Nothing from outside reaches a header line as it stands: a
// subject loses its line breaks and control characters and is written as RFC 2047 encoded words, a file name
// goes into Content-Disposition by RFC 2231, and an address is used only when it can't end or add a header or
// an SMTP command.
#include <string>
#include <string_view>

namespace tomery::sendtokindle::MailHeaders {

// "Subject: …" without its final line break: plain printable ASCII as it is, anything else as UTF-8 B-encoded
// words of at most 75 characters on folded lines. Runs of control characters (CR and LF among them) become one
// space.
std::string subject(std::string_view text);
// "attachment; filename*=UTF-8''<percent-encoded name>".
std::string attachment(std::string_view fileName);
// Whether an address can go into a header and an SMTP command: plausible (KindleAddress), printable ASCII and none
// of the characters that delimit addresses or header parts.
bool isUsableAddress(std::string_view address);

}  // namespace tomery::sendtokindle::MailHeaders
