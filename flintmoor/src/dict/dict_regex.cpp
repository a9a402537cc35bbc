/*
 * Compiles a pattern once and runs it over byte strings, reporting matches as byte offsets into
 * the subject. Searching and iterating both go through match_at, and each call creates its own
 * match data, so concurrent calls only read the compiled code. Both replace_all forms are built on
 * for_each.
 */
#include "dict/dict_regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>

namespace flintmoor::dict_regex {
namespace {

pcre2_code* as_code(void* p) { return static_cast<pcre2_code*>(p); }

// Length taken from the lead byte alone; a stray continuation byte counts as 1. The result is cut
// to the bytes left, so E2 with two bytes remaining gives 2. Requires at < s.size().
std::size_t utf8_char_length(std::string_view s, std::size_t at) {
    auto b = static_cast<unsigned char>(s[at]);
    std::size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return std::min(n, s.size() - at);
}

}  // namespace

Regex::Regex(std::string_view pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // Without PCRE2_MATCH_INVALID_UTF, broken UTF-8 in a subject would be a match error, which
    // match_at returns as no match.
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
    if (!code) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        std::fprintf(stderr, "internal error: pattern %.*s: %s\n", static_cast<int>(pattern.size()), pattern.data(),
                     reinterpret_cast<const char*>(message));
        std::abort();
    }
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter when JIT is unavailable
    code_ = code;
}

Regex::~Regex() { pcre2_code_free(as_code(code_)); }

namespace {

// One match attempt with caller-owned match data.
std::optional<Match> match_at(pcre2_code* code, pcre2_match_data* data, std::string_view subject, std::size_t from) {
    if (from > subject.size()) return std::nullopt;
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from, 0, data, nullptr);
    // Negative codes cover both no match and matching errors; callers cannot tell them apart.
    if (rc <= 0) return std::nullopt;
    // The match only views the subject, whose bytes must outlive it.
    Match m{subject, {}};
    uint32_t count = pcre2_get_ovector_count(data);
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
    m.spans.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        // rc is one more than the highest group that took part. For (a)|(b)|(c) on "b", rc is 3
        // and count 4: group 1 is PCRE2_UNSET and group 3 lies beyond rc.
        if (i >= static_cast<uint32_t>(rc) || ov[2 * i] == PCRE2_UNSET)
            m.spans.emplace_back(std::string_view::npos, std::string_view::npos);
        else
            m.spans.emplace_back(ov[2 * i], ov[2 * i + 1]);
    }
    return m;
}

struct MatchData {
    pcre2_match_data* data;
    explicit MatchData(pcre2_code* code) : data(pcre2_match_data_create_from_pattern(code, nullptr)) {}
    ~MatchData() { pcre2_match_data_free(data); }
    MatchData(const MatchData&) = delete;
    MatchData& operator=(const MatchData&) = delete;
};

}  // namespace

std::optional<Match> Regex::search(std::string_view subject, std::size_t from) const {
    MatchData data(as_code(code_));
    return match_at(as_code(code_), data.data, subject, from);
}

void Regex::for_each(std::string_view subject, const std::function<void(const Match&)>& visit) const {
    MatchData data(as_code(code_));
    std::size_t pos = 0;
    // Equality is allowed so that an empty match at the very end is still found.
    while (pos <= subject.size()) {
        auto m = match_at(as_code(code_), data.data, subject, pos);
        if (!m) break;
        visit(*m);
        if (m->end() == m->start()) {
            if (m->end() >= subject.size()) break;
            // An empty match would repeat forever at the same offset, so step over one whole
            // character: x* on a two-byte character matches at 0, then at 2.
            pos = m->end() + utf8_char_length(subject, m->end());
        } else {
            pos = m->end();
        }
    }
}

std::string Regex::replace_all(std::string_view subject, const std::function<std::string(const Match&)>& replace) const {
    std::string out;
    std::size_t copied = 0;
    bool any = false;
    for_each(subject, [&](const Match& m) {
        if (!any) out.reserve(subject.size());
        any = true;
        // Replacing the digit in "ab1c" with "#" appends "ab", then "#", and sets copied to 3; the
        // tail "c" follows after the loop.
        out.append(subject.substr(copied, m.start() - copied));
        out += replace(m);
        copied = m.end();
    });
    if (!any) return std::string(subject);
    out.append(subject.substr(copied));
    return out;
}

std::string Regex::replace_all(std::string_view subject, std::string_view literal) const {
    return replace_all(subject, [literal](const Match&) { return std::string(literal); });
}

}  // namespace flintmoor::dict_regex
