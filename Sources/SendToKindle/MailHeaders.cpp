#include "SendToKindle/MailHeaders.hpp"

#include "Catalog/Records/KindleAddress.hpp"
#include "Metadata/TextTools.hpp"

#include <algorithm>
#include <vector>

namespace tomery::sendtokindle {

namespace {

// The text without control characters: each run of them is one space.
std::string withoutControls(std::string_view text) {
    std::string out;
    bool inRun = false;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            if (!inRun) out += ' ';
            inRun = true;
            continue;
        }
        inRun = false;
        out += ch;
    }
    return out;
}

// The length of the UTF-8 sequence a lead byte begins (1 for a stray byte, so that nothing is split).
std::size_t sequenceLength(unsigned char lead) {
    if (lead >= 0xF0 && lead < 0xF8) return 4;
    if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
    if (lead >= 0xC0) return 2;
    return 1;
}

}  // namespace

std::string MailHeaders::subject(std::string_view text) {
    const std::string clean = withoutControls(text);
    const bool plain = clean.size() <= 66 && clean.find("=?") == std::string::npos &&
                       std::all_of(clean.begin(), clean.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
    if (plain) return "Subject: " + clean;
    // Each word carries whole characters: 39 bytes make 52 base64 characters, 64 with "=?UTF-8?B?" and "?=", so
    // that even the first line, after "Subject: ", stays within 78 characters.
    std::vector<std::string> words;
    std::string chunk;
    for (std::size_t i = 0; i < clean.size();) {
        const std::size_t n = std::min(sequenceLength(static_cast<unsigned char>(clean[i])), clean.size() - i);
        if (chunk.size() + n > 39) {
            words.push_back(std::move(chunk));
            chunk.clear();
        }
        chunk.append(clean, i, n);
        i += n;
    }
    if (!chunk.empty() || words.empty()) words.push_back(std::move(chunk));
    std::string header = "Subject:";
    for (std::size_t i = 0; i < words.size(); ++i)
        header += (i ? "\r\n " : " ") + ("=?UTF-8?B?" + metadata::text::base64Encoded(words[i]) + "?=");
    return header;
}

std::string MailHeaders::attachment(std::string_view fileName) {
    return "attachment; filename*=UTF-8''" + metadata::text::percentEncoded(fileName);
}

bool MailHeaders::isUsableAddress(std::string_view address) {
    if (!catalog::KindleAddress::isPlausible(address)) return false;
    for (const char ch : address) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F) return false;
        if (std::string_view("<>()[],;:\"\\").find(ch) != std::string_view::npos) return false;
    }
    return true;
}

}  // namespace tomery::sendtokindle
