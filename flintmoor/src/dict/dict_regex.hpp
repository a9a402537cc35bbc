#pragma once
// A compiled PCRE2 pattern (UTF, Unicode classes, invalid UTF tolerated) shared read-only between threads.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace flintmoor::dict_regex {

struct Match {
    std::string_view subject;
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // group 0 first; unset groups are (npos, npos)

    std::size_t start() const { return spans[0].first; }
    std::size_t end() const { return spans[0].second; }
    bool has(std::size_t group) const { return group < spans.size() && spans[group].first != std::string_view::npos; }
    std::string_view group(std::size_t g) const {
        return has(g) ? subject.substr(spans[g].first, spans[g].second - spans[g].first) : std::string_view{};
    }
};

class Regex {
public:
    // The pattern is a constant of the program: a pattern that does not compile stops it.
    explicit Regex(std::string_view pattern);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    std::optional<Match> search(std::string_view subject, std::size_t from = 0) const;
    // Every non-overlapping match, left to right, replaced by what the function gives.
    std::string replace_all(std::string_view subject, const std::function<std::string(const Match&)>& replace) const;
    std::string replace_all(std::string_view subject, std::string_view literal) const;
    std::string remove_all(std::string_view subject) const { return replace_all(subject, std::string_view{}); }
    void for_each(std::string_view subject, const std::function<void(const Match&)>& visit) const;

private:
    void* code_ = nullptr;
};

}  // namespace flintmoor::dict_regex
