// The command-line parser: the option table (cli_table.hpp) drives parsing, the records and help.
#include "cli/cli.hpp"
#include "cli/cli_table.hpp"
#include "text.hpp"
#include "version.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <unicode/utf8.h>

namespace flintmoor::cli {
namespace {

constexpr std::size_t kHelpWidth = 100;  // help is laid out for this many columns, whatever the terminal
// The left margin of help text that is set below its option. It leaves 100 - 10 = 90 columns for
// wrapping.
constexpr std::size_t kNextLineIndent = 10;

using namespace table;

// ---------------------------------------------------------------------------------------------------
// Text layout.

bool is_utf8(std::string_view s) {
    // U8_NEXT works on 32-bit signed indexes, moves i past the sequence it reads and sets c to a
    // negative value when that sequence is ill-formed. An empty string is valid.
    std::int32_t i = 0;
    const auto n = static_cast<std::int32_t>(s.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(s.data(), i, n, c);
        if (c < 0) return false;
    }
    return true;
}

// Columns taken by text: one per code point (the help texts hold no wide characters).
std::size_t width(std::string_view s) {
    std::size_t w = 0;
    // Bytes of the form 10xxxxxx continue a UTF-8 sequence and are not counted, so "é" with its
    // two bytes takes one column.
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++w;
    return w;
}

// Greedy word wrap of each line to `limit` columns; continuation lines start with `indent` spaces,
// empty lines stay empty. A word longer than the limit is never broken.
std::string wrap(std::string_view text, std::size_t limit, std::size_t indent) {
    std::string out;
    const std::string pad(indent, ' ');
    bool first_line = true;
    std::size_t pos = 0;
    // The test is <= so that empty text still gets one pass and a final newline yields the empty
    // last line that follows it.
    while (pos <= text.size()) {
        auto nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(pos, nl - pos);
        if (!first_line) out += '\n';
        if (!line.empty() && !first_line) out += pad;
        first_line = false;
        // used counts the columns filled since the last break without the indent, so callers pass
        // a limit from which the indent has already been taken off.
        std::size_t used = 0;
        std::size_t i = 0;
        bool line_start = true;
        while (i < line.size()) {
            std::size_t j = i;
            while (j < line.size() && line[j] != ' ') ++j;
            // The spaces after a word travel with it, which preserves runs of spaces inside a
            // line.
            std::size_t k = j;
            while (k < line.size() && line[k] == ' ') ++k;
            std::string_view word = line.substr(i, j - i);
            const std::size_t ww = width(word);
            // With a limit of 10, "hello " has used 6 columns and "world" would make 11, so it
            // moves to the next line; "worl" would make exactly 10 and stay. The line_start test
            // lets an overlong first word through instead of breaking before it.
            if (!line_start && used + ww > limit) {
                while (!out.empty() && out.back() == ' ') out.pop_back();
                out += '\n';
                out += pad;
                used = 0;
            }
            out += line.substr(i, k - i);
            used += ww + (k - j);
            line_start = false;
            i = k;
        }
        while (!out.empty() && out.back() == ' ') out.pop_back();
        // This ends the loop after the last line, including when the text is empty.
        if (nl == text.size()) break;
        pos = nl + 1;
    }
    return out;
}

// One entry of a help table before layout. short_part and name form the left column, while help
// and spec are joined only when the layout is known.
struct Row {
    std::string short_part;  // "-o, ", "    " or "" (positionals, subcommands)
    std::string name;        // "--output <OUTPUT>", "<INPUT>", "build"
    std::string help;
    std::string spec;  // "[default: 2]"
};

// Lays out the rows in one of two ways: help beside the names in a shared column, or help below
// each name at a fixed indent. The choice is made once for the whole table, so rows never mix the
// two.
std::string render_rows(const std::vector<Row>& rows, bool use_long) {
    std::size_t longest = 2;
    for (const auto& r : rows) longest = std::max(longest, r.short_part.size() + width(r.name));
    // The 4 is the two-space margin of each row plus a gap of at least two. For "-o, " and
    // "--output <OUTPUT>" longest is 4 + 17 = 21, so help starts at column 25 and has 75 columns.
    const std::size_t column = longest + 4;
    bool next_line = use_long;
    if (!next_line)
        for (const auto& r : rows) {
            const std::size_t hw = width(r.help) + width(r.spec);
            // Help moves below the names when the left part takes more than 40 of the 100 columns
            // and some help text does not fit beside it. With column 45, a text of 60 columns
            // exceeds the 55 left, and that one row switches all of them. The first test keeps the
            // unsigned subtraction from wrapping around.
            if (kHelpWidth >= column && column * 10 > kHelpWidth * 4 && hw > kHelpWidth - column) next_line = true;
        }
    std::string out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        if (i != 0) out += use_long ? "\n\n" : "\n";
        std::string head = "  " + r.short_part + r.name;
        out += head;
        if (!next_line) {
            std::string text = r.help;
            if (!r.spec.empty()) text += (text.empty() ? "" : " ") + r.spec;
            // column is at least two more than the widest head, so this count cannot go below 2.
            out += std::string(column - width(head), ' ');
            out += wrap(text, kHelpWidth - column, column);
        } else {
            std::string text = r.help;
            // In long help the default stands in a paragraph of its own; otherwise it follows the
            // text after a space.
            if (!r.spec.empty()) text += (text.empty() ? "" : (use_long ? "\n\n" : " ")) + r.spec;
            out += '\n' + std::string(kNextLineIndent, ' ');
            out += wrap(text, kHelpWidth - kNextLineIndent, kNextLineIndent);
        }
    }
    return out;
}

// Tells whether "--help" has anything to add to "-h". Long text on a hidden argument does not
// count, as it would not be shown.
bool long_help_exists(const CommandDef& c) {
    if (!c.long_about.empty()) return true;
    return std::any_of(c.args.begin(), c.args.end(), [](const ArgDef& a) { return !a.hidden && !a.long_help.empty(); });
}

std::string usage(const CommandDef* c) {
    if (c == nullptr) return fmt::format("{} <COMMAND>", kProgram);
    std::string u = fmt::format("{} {}", kProgram, c->name);
    // Only optional, visible options of the table call for "[OPTIONS]". Required ones are spelled
    // out after it, and the built-in help and version switches do not count.
    if (std::any_of(c->args.begin(), c->args.end(),
                    [](const ArgDef& a) { return !a.positional && !a.hidden && !a.required; }))
        u += " [OPTIONS]";
    for (const auto& a : c->args)
        if (!a.positional && a.required) u += " " + a.display();
    // An optional positional swaps its angle brackets for square ones: display() gives "<INPUT>",
    // and dropping its first and last character leaves "INPUT" to be put in brackets.
    for (const auto& a : c->args)
        if (a.positional) u += a.required ? " " + a.display() : " [" + a.display().substr(1, a.display().size() - 2) + "]";
    return u;
}

// Written out by hand because help has no entry in the option table from which usage() could build
// the line.
constexpr std::string_view kHelpUsage = "flintmoor help [COMMAND]...";

// Builds the whole help page: description, usage, then the commands, arguments and options. A null
// command means the program itself, which is the one case that lists commands.
std::string render_help(const CommandDef* c, bool long_requested) {
    const bool has_long = c != nullptr && long_help_exists(*c);
    // A command without long texts gets the short layout even for "--help", so both switches then
    // print the same page.
    const bool use_long = long_requested && has_long;
    std::string about(c == nullptr ? kAbout : (use_long && !c->long_about.empty() ? c->long_about : c->about));
    std::string out = wrap(about, kHelpWidth, 0);
    out += "\n\nUsage: " + usage(c);

    if (c == nullptr) {
        std::vector<Row> rows;
        for (const auto& d : definitions()) rows.push_back({"", std::string(d.name), std::string(d.about), ""});
        // The help command is added by hand, since definitions() does not hold it.
        rows.push_back({"", "help", std::string(kHelpAbout), ""});
        out += "\n\nCommands:\n" + render_rows(rows, false);
    }

    std::vector<Row> positionals;
    std::vector<Row> options;
    if (c != nullptr)
        for (const auto& a : c->args) {
            if (a.hidden) continue;
            Row r;
            // Four spaces take the place of "-o, ", so the long names line up whether or not an
            // option has a short form.
            if (!a.positional) r.short_part = a.short_name ? fmt::format("-{}, ", a.short_name) : "    ";
            r.name = a.display();
            // The fallback works per argument: in long help, one without a long text shows its
            // short text.
            r.help = std::string(use_long && !a.long_help.empty() ? a.long_help : a.help);
            if (!a.default_value.empty()) r.spec = fmt::format("[default: {}]", a.default_value);
            (a.positional ? positionals : options).push_back(std::move(r));
        }
    std::string help_text = "Print help";
    // The pointer to the other form appears only where the two forms differ.
    if (has_long) help_text = use_long ? "Print help (see a summary with '-h')" : "Print help (see more with '--help')";
    options.push_back({"-h, ", "--help", help_text, ""});
    if (c == nullptr || c->has_version) options.push_back({"-V, ", "--version", "Print version", ""});

    if (!positionals.empty()) out += "\n\nArguments:\n" + render_rows(positionals, use_long);
    out += "\n\nOptions:\n" + render_rows(options, use_long);
    out += '\n';
    return out;
}

std::string render_help_of_help() {
    std::string out(kHelpAbout);
    out += "\n\nUsage: ";
    out += kHelpUsage;
    out += "\n\nArguments:\n" + render_rows({{"", "[COMMAND]...", "Print help for the subcommand(s)", ""}}, false);
    out += '\n';
    return out;
}

// ---------------------------------------------------------------------------------------------------
// Errors and suggestions.

ParseStop error(std::string_view message, std::string_view usage_line, const std::vector<std::string>& tips = {}) {
    // Puts together the message, the tips, the usage line and the pointer to help, in that order,
    // with a blank line between the groups.
    std::string text = "error: " + std::string(message);
    if (!tips.empty()) {
        text += '\n';
        for (const auto& t : tips) text += "\n  tip: " + t;
    }
    text += "\n\nUsage: " + std::string(usage_line) + "\n\nFor more information, try '--help'.\n";
    // Errors carry 2 and false, where requested help and version output carry 0 and true.
    return ParseStop{2, false, std::move(text)};
}

std::vector<std::uint32_t> code_points(std::string_view s) {
    std::vector<std::uint32_t> out;
    std::int32_t i = 0;
    const auto n = static_cast<std::int32_t>(s.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(s.data(), i, n, c);
        // An ill-formed sequence becomes U+FFFD, so any input can be compared. U8_NEXT still moves
        // on, and the loop ends.
        out.push_back(static_cast<std::uint32_t>(c < 0 ? 0xFFFD : c));
    }
    return out;
}

// The Jaro similarity of two strings by code point, from 0.0 for nothing in common to 1.0 for
// equal. It first pairs off equal characters that lie close together, then counts how many of the
// pairs are out of order.
double jaro(std::string_view sa, std::string_view sb) {
    const auto a = code_points(sa);
    const auto b = code_points(sb);
    if (a.empty() && b.empty()) return 1.0;
    if (a.empty() || b.empty()) return 0.0;
    // Characters may match at a distance of up to half the longer length minus one, so 1 for
    // four-letter words. The inner max keeps the subtraction from wrapping around for single
    // characters.
    const std::size_t range = std::max<std::size_t>(std::max(a.size(), b.size()) / 2, 1) - 1;
    std::vector<bool> fa(a.size()), fb(b.size());
    std::size_t matches = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::size_t lo = i > range ? i - range : 0;
        const std::size_t hi = std::min(b.size() - 1, i + range);
        for (std::size_t j = lo; j <= hi && lo < b.size(); ++j)
            if (!fb[j] && a[i] == b[j]) {
                // Marking both sides keeps a character of b from being paired twice, which matters
                // for repeated letters.
                fa[i] = fb[j] = true;
                ++matches;
                break;
            }
    }
    if (matches == 0) return 0.0;
    // The k-th matched character of a is compared with the k-th matched one of b. Both sides have
    // the same number of marks, so the search for the next mark in fb cannot run off the end.
    std::size_t t = 0, k = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!fa[i]) continue;
        while (!fb[k]) ++k;
        if (a[i] != b[k]) ++t;
        ++k;
    }
    const double m = static_cast<double>(matches);
    // A swapped pair is counted twice in t, hence the half. For "hlep" and "help" there are 4
    // matches and t is 2, so the result is (1 + 1 + 3/4) / 3, about 0.92.
    return (m / a.size() + m / b.size() + (m - t / 2.0) / m) / 3.0;
}

// Returns the best-scoring candidate above 0.7, or nothing, so far-fetched suggestions are left
// out. The comparison is strict, so on a tie the earlier candidate stays.
std::optional<std::string> most_similar(std::string_view typed, const std::vector<std::string>& candidates) {
    std::optional<std::string> best;
    double best_score = 0.7;
    for (const auto& c : candidates) {
        const double s = jaro(typed, c);
        if (s > best_score) {
            best_score = s;
            best = c;
        }
    }
    return best;
}

// ---------------------------------------------------------------------------------------------------
// Parsing one subcommand.

bool looks_like_flag(const std::string& s) { return s.size() > 1 && s[0] == '-'; }

// Meant for text that has already failed to parse. It works by elimination: empty text, a lone
// sign and foreign characters are named first, and what is left can only be out of range, with the
// sign telling which way.
std::string describe_parse_int_error(std::string_view s) {
    // The wording of an integer read that fails, as for a signed 64-bit number.
    if (s.empty()) return "cannot parse integer from empty string";
    std::size_t i = 0;
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        i = 1;
        if (s.size() == 1) return "invalid digit found in string";
    }
    for (std::size_t j = i; j < s.size(); ++j)
        if (s[j] < '0' || s[j] > '9') return "invalid digit found in string";
    return negative ? "number too small to fit in target type" : "number too large to fit in target type";
}

// Parses the words after one subcommand. run() walks them once and records values in matches_,
// then checks conflicts and required arguments over the whole line. State builds up in the
// members, so a parser serves one run, and it keeps references into the CommandDef, which must
// outlive it.
class SubParser {
public:
    explicit SubParser(const CommandDef& cmd) : cmd_(cmd) {
        for (const auto& a : cmd_.args) {
            ArgMatch m;
            // One record is added for every argument, positional or not, because match() finds a
            // record by the argument's index in the table.
            matches_.push_back(m);
            if (a.positional) positionals_.push_back(&a);
        }
    }

    // The first problem ends the parse, and so does a help or version switch, which also comes
    // back through the unexpected side. An error further left therefore wins over a later
    // "--help".
    std::expected<ParseResult, ParseStop> run(std::span<const std::string> args) {
        bool trailing = false;
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& arg = args[i];
            // Only the first "--" is a separator. After it every word is a positional value,
            // including a second "--" and words that begin with "-".
            if (!trailing && arg == "--") {
                trailing = true;
                continue;
            }
            if (!trailing && arg.starts_with("--")) {
                const auto eq = arg.find('=');
                // The split is at the first "=", so "--output=a=b" gives the name "output" and the
                // value "a=b". With "--output=" the value is attached but empty, which differs
                // from having none.
                const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
                std::optional<std::string> attached;
                if (eq != std::string::npos) attached = arg.substr(eq + 1);
                if (name == "help") return std::unexpected(ParseStop{0, true, render_help(&cmd_, true)});
                if (name == "version" && cmd_.has_version) return std::unexpected(version());
                const ArgDef* def = nullptr;
                for (const auto& a : cmd_.args)
                    if (!a.positional && a.long_option() == name) def = &a;
                if (def == nullptr) return std::unexpected(unknown_long(name));
                // take_option gets i by reference and moves it past the words it uses as values.
                if (auto r = take_option(*def, attached, args, i); !r) return std::unexpected(r.error());
                continue;
            }
            // looks_like_flag needs at least two characters, so a lone "-" falls through and is
            // taken as a positional value.
            if (!trailing && looks_like_flag(arg)) {
                // A cluster of short switches; one that takes a value ends it.
                for (std::size_t j = 1; j < arg.size(); ++j) {
                    const char c = arg[j];
                    if (c == 'h') return std::unexpected(ParseStop{0, true, render_help(&cmd_, false)});
                    if (c == 'V' && cmd_.has_version) return std::unexpected(version());
                    const ArgDef* def = nullptr;
                    for (const auto& a : cmd_.args)
                        if (!a.positional && a.short_name == c) def = &a;
                    if (def == nullptr) {
                        std::string shown = "-" + text::decode_lossy(arg.substr(j, 1));
                        // A byte of 0x80 or more belongs to a longer UTF-8 character. Its
                        // continuation bytes are collected so that the message shows the character
                        // as typed and not a single byte of it.
                        if (static_cast<unsigned char>(c) >= 0x80) {
                            std::size_t k = j + 1;
                            while (k < arg.size() && (static_cast<unsigned char>(arg[k]) & 0xC0) == 0x80) ++k;
                            shown = "-" + text::decode_lossy(arg.substr(j, k - j));
                        }
                        return std::unexpected(
                            error(fmt::format("unexpected argument '{}' found", shown), usage(&cmd_),
                                  {fmt::format("to pass '{}' as a value, use '-- {}'", shown, shown)}));
                    }
                    // A flag uses no further text, so the next letter is read as a switch too:
                    // "-ab" means "-a -b".
                    if (def->kind == Kind::Flag) {
                        if (auto r = take_option(*def, std::nullopt, args, i); !r) return std::unexpected(r.error());
                        continue;
                    }
                    std::optional<std::string> attached;
                    // Both "-ox" and "-o=x" give the value "x". When the letter ends the word,
                    // attached stays unset and take_option looks at the following words.
                    if (j + 1 < arg.size()) attached = arg.substr(arg[j + 1] == '=' ? j + 2 : j + 1);
                    if (auto r = take_option(*def, attached, args, i); !r) return std::unexpected(r.error());
                    // The rest of the word was the value, so none of its letters may be read as
                    // switches.
                    break;
                }
                continue;
            }
            if (next_positional_ >= positionals_.size())
                return std::unexpected(
                    error(fmt::format("unexpected argument '{}' found", text::decode_lossy(arg)), usage(&cmd_)));
            // Positionals are filled in table order, one word each, whatever options stand between
            // them.
            const ArgDef& def = *positionals_[next_positional_++];
            if (auto r = check_value(def, arg); !r) return std::unexpected(r.error());
            ArgMatch& m = match(def);
            m.given = true;
            m.values.push_back(arg);
            note_order(def);
        }
        // These checks wait for the end of the line because an argument further right can clash
        // with an earlier one or supply what it needs. Conflicts come first, so they are reported
        // ahead of missing arguments.
        if (auto r = check_conflicts(); !r) return std::unexpected(r.error());
        if (auto r = check_required(); !r) return std::unexpected(r.error());

        ParseResult result;
        result.subcommand = std::string(cmd_.name);
        for (std::size_t k = 0; k < cmd_.args.size(); ++k) {
            const ArgDef& a = cmd_.args[k];
            ArgMatch m = matches_[k];
            // Flags, arguments with a default and repeatable ones are put in the result even if
            // they were not typed. Any other absent argument is left out, which is how
            // cli_from_parse sees that it was not given.
            const bool has_value = a.kind == Kind::Flag || m.given || !a.default_value.empty() || a.multiple;
            // The default is filled in only now, so during the checks above "given" means typed by
            // the user.
            if (!m.given && !a.default_value.empty()) m.values = {std::string(a.default_value)};
            if (has_value || m.given) result.args.emplace_back(std::string(a.id), std::move(m));
        }
        return result;
    }

private:
    const CommandDef& cmd_;
    // Runs parallel to cmd_.args: the record at index k belongs to the argument at index k.
    std::vector<ArgMatch> matches_;
    std::vector<const ArgDef*> positionals_;
    std::size_t next_positional_ = 0;
    std::vector<const ArgDef*> order_;  // arguments present, by first appearance

    // The index comes from pointer distance, so def must be an element of cmd_.args itself and not
    // a copy.
    ArgMatch& match(const ArgDef& def) { return matches_[static_cast<std::size_t>(&def - cmd_.args.data())]; }

    void note_order(const ArgDef& def) {
        // An argument that is repeated keeps the place of its first appearance.
        if (std::find(order_.begin(), order_.end(), &def) == order_.end()) order_.push_back(&def);
    }

    ParseStop version() const {
        // The subcommand's version line joins program and command name with a hyphen, whereas
        // version_line() names the program alone.
        return ParseStop{0, true, fmt::format("{}-{} {}\n", kProgram, cmd_.name, kVersion)};
    }

    // Builds the error for an unknown long option. Hidden options are not suggested, while "help"
    // and "version" are added by hand because they are not looked up in the table.
    ParseStop unknown_long(const std::string& name) const {
        const std::string shown = "--" + text::decode_lossy(name);
        std::vector<std::string> longs;
        for (const auto& a : cmd_.args)
            if (!a.positional && !a.hidden) longs.push_back(a.long_option());
        longs.push_back("help");
        if (cmd_.has_version) longs.push_back("version");
        std::vector<std::string> tips;
        if (auto similar = most_similar(text::decode_lossy(name), longs))
            tips.push_back(fmt::format("a similar argument exists: '--{}'", *similar));
        // The "--" tip is given only if the command has positionals, as otherwise the value would
        // have nowhere to go.
        if (!positionals_.empty()) tips.push_back(fmt::format("to pass '{}' as a value, use '-- {}'", shown, shown));
        return error(fmt::format("unexpected argument '{}' found", shown), usage(&cmd_), tips);
    }

    // Judges one value by the kind of its argument and stores nothing; values stay strings in the
    // match.
    std::expected<void, ParseStop> check_value(const ArgDef& def, const std::string& value) const {
        switch (def.kind) {
            case Kind::Flag:
                break;
            case Kind::Path:
                // A path may hold bytes that are not UTF-8, but it may not be empty.
                if (value.empty())
                    return std::unexpected(error(
                        fmt::format("a value is required for '{}' but none was supplied", def.display()), usage(&cmd_)));
                break;
            case Kind::Text:
                if (!is_utf8(value))
                    return std::unexpected(error("invalid UTF-8 was detected in one or more arguments", usage(&cmd_)));
                break;
            case Kind::Int: {
                if (!is_utf8(value))
                    return std::unexpected(error("invalid UTF-8 was detected in one or more arguments", usage(&cmd_)));
                std::int64_t v = 0;
                // from_chars does not accept a leading plus, so it is stepped over.
                const char* b = value.data() + (value.starts_with('+') ? 1 : 0);
                const char* e = value.data() + value.size();
                auto [p, ec] = std::from_chars(b, e, v);
                const bool sign_only = value == "+" || value == "-";
                // Once the plus is stepped over, "+-5" would parse as -5, so a doubled sign has to
                // be refused separately.
                const bool bad_plus_minus = value.starts_with("+-") || value.starts_with("++");
                std::string reason;
                // p != e catches text after the number, as in "12x". The range is looked at only
                // if all this passes, because v has no useful value after a failed parse.
                if (ec != std::errc{} || p != e || sign_only || bad_plus_minus)
                    reason = describe_parse_int_error(value);
                else if (v < def.min || v > def.max)
                    reason = fmt::format("{} is not in {}..={}", v, def.min, def.max);
                if (!reason.empty())
                    return std::unexpected(error(
                        fmt::format("invalid value '{}' for '{}': {}", value, def.display(), reason), usage(&cmd_)));
                break;
            }
        }
        return {};
    }

    std::expected<void, ParseStop> take_option(const ArgDef& def, std::optional<std::string> attached,
                                               std::span<const std::string> args, std::size_t& i) {
        // Handles one occurrence of an option: refuses a repeat, clears what it overrides,
        // collects its values, checks them and only then records them.
        ArgMatch& m = match(def);
        if (m.given && !def.multiple)
            return std::unexpected(error(
                fmt::format("the argument '{}' cannot be used multiple times", def.display()), usage(&cmd_)));
        for (auto overridden : def.overrides)
            if (const ArgDef* o = cmd_.find_id(overridden)) {
                // The overridden argument is reset and also taken out of order_, so it counts as
                // never typed and cannot cause a conflict. The option further right on the line
                // wins.
                match(*o) = ArgMatch{};
                order_.erase(std::remove(order_.begin(), order_.end(), o), order_.end());
            }
        if (def.kind == Kind::Flag) {
            // A flag takes no value, so one attached with "=" is an error rather than being
            // ignored.
            if (attached)
                return std::unexpected(error(fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                                         text::decode_lossy(*attached), def.display()),
                                             usage(&cmd_)));
            m.given = true;
            m.flag = true;
            note_order(def);
            return {};
        }
        std::vector<std::string> values;
        if (attached) values.push_back(*attached);
        // An attached value counts as the first. Further words are taken until num_values is
        // reached, but none that looks like a flag; a lone "-" is accepted. With num_values 2,
        // "--opt 3 4 x" takes "3" and "4" and leaves i at "4", so "x" is read next.
        while (static_cast<int>(values.size()) < def.num_values && i + 1 < args.size() && !looks_like_flag(args[i + 1]))
            values.push_back(args[++i]);
        if (values.empty())
            return std::unexpected(error(
                fmt::format("a value is required for '{}' but none was supplied", def.display()), usage(&cmd_)));
        // Having some values but too few gets its own message with both counts, such as 2 required
        // and 1 provided.
        if (static_cast<int>(values.size()) < def.num_values)
            return std::unexpected(error(fmt::format("{} values required for '{}' but {} {} provided", def.num_values,
                                                     def.display(), values.size(), values.size() == 1 ? "was" : "were"),
                                         usage(&cmd_)));
        // All values are checked before the first is stored, so a bad one leaves the match without
        // a partial entry.
        for (const auto& v : values)
            if (auto r = check_value(def, v); !r) return r;
        m.given = true;
        // Values are appended because a repeatable option collects them over all its occurrences.
        m.values.insert(m.values.end(), values.begin(), values.end());
        note_order(def);
        return {};
    }

    // Compares the typed arguments pairwise in order of appearance, so the message names first the
    // one that stands further left.
    std::expected<void, ParseStop> check_conflicts() const {
        for (const ArgDef* a : order_)
            for (const ArgDef* b : order_) {
                if (a == b) continue;
                // Both lists are searched, so it is enough for one of the two arguments to declare
                // the conflict.
                const bool clash = std::find(a->conflicts.begin(), a->conflicts.end(), b->id) != a->conflicts.end() ||
                                   std::find(b->conflicts.begin(), b->conflicts.end(), a->id) != b->conflicts.end();
                if (clash)
                    return std::unexpected(error(
                        fmt::format("the argument '{}' cannot be used with '{}'", a->display(), b->display()),
                        usage(&cmd_)));
            }
        return {};
    }

    // Collects everything that is missing before reporting, so the user sees it all in one
    // message: required options first, then what typed arguments call for, then required
    // positionals.
    std::expected<void, ParseStop> check_required() const {
        std::vector<const ArgDef*> missing;
        auto given = [&](const ArgDef& a) { return matches_[static_cast<std::size_t>(&a - cmd_.args.data())].given; };
        auto add = [&](const ArgDef* a) {
            // An argument can be missing for several reasons, for example when two typed options
            // both require it; it is listed once.
            if (std::find(missing.begin(), missing.end(), a) == missing.end()) missing.push_back(a);
        };
        for (const auto& a : cmd_.args) {
            if (a.positional) continue;
            if (a.required && !given(a)) add(&a);
        }
        for (const auto& a : cmd_.args) {
            // A requirement applies only when the argument that declares it was typed; a default
            // does not trigger it.
            if (!given(a)) continue;
            for (auto r : a.requires_)
                if (const ArgDef* other = cmd_.find_id(r); other && !given(*other)) add(other);
        }
        for (const auto& a : cmd_.args)
            if (a.positional && a.required && !given(a)) add(&a);
        if (missing.empty()) return {};
        std::string message = "the following required arguments were not provided:";
        for (const ArgDef* a : missing) message += "\n  " + a->display();
        return std::unexpected(error(message, usage(&cmd_)));
    }
};

ParseStop top_version() { return ParseStop{0, true, version_line() + "\n"}; }

// The names to suggest from. "help" is added because it can be typed as a command although the
// table does not hold it.
std::vector<std::string> command_names() {
    std::vector<std::string> names;
    for (const auto& d : definitions()) names.emplace_back(d.name);
    names.emplace_back("help");
    return names;
}

ParseStop unrecognized_subcommand(const std::string& word, std::string_view usage_line) {
    std::vector<std::string> tips;
    // A word that is not valid UTF-8 gets no suggestion and is shown in its lossy form.
    if (is_utf8(word))
        if (auto similar = most_similar(word, command_names()))
            tips.push_back(fmt::format("a similar subcommand exists: '{}'", *similar));
    return error(fmt::format("unrecognized subcommand '{}'", text::decode_lossy(word)), usage_line, tips);
}

// `help [COMMAND]`
ParseStop help_command(std::span<const std::string> rest) {
    // A bare "help" prints the program's own page, just as a top-level "--help" does.
    if (rest.empty()) return ParseStop{0, true, render_help(nullptr, true)};
    const std::string& word = rest[0];
    if (looks_like_flag(word))
        return error(fmt::format("unexpected argument '{}' found", text::decode_lossy(word)), kHelpUsage);
    ParseStop shown;
    if (word == "help") {
        shown = ParseStop{0, true, render_help_of_help()};
    } else if (const CommandDef* c = is_utf8(word) ? find_command(word) : nullptr) {
        shown = ParseStop{0, true, render_help(c, true)};
    } else {
        return unrecognized_subcommand(word, kHelpUsage);
    }
    // Subcommands have no subcommands of their own, so any second word is unrecognized. The test
    // comes after the first word was resolved, so that a bad first word is the one reported.
    if (rest.size() > 1) return unrecognized_subcommand(rest[1], kHelpUsage);
    return shown;
}

}  // namespace

std::string version_line() { return fmt::format("{} {}", kProgram, kVersion); }

// Turns the matches into the typed record: the command's make() supplies the record, and each
// argument's set function writes its match into it. The table sets the order of these calls, not
// the command line.
std::expected<Cli, std::string> cli_from_parse(ParseResult result) {
    if (!result.subcommand) return std::unexpected(std::string("a subcommand is required but one was not provided"));
    const CommandDef* cmd = find_command(*result.subcommand);
    if (cmd == nullptr)
        return std::unexpected(fmt::format("the subcommand '{}' wasn't recognized", *result.subcommand));
    Cli cli{cmd->make()};
    for (const auto& a : cmd->args) {
        auto it = std::find_if(result.args.begin(), result.args.end(), [&](const auto& p) { return p.first == a.id; });
        // Flags and arguments with a default count as required here because SubParser::run puts
        // them in its result even when they were not typed. Their absence means that the result
        // was put together some other way.
        const bool required = a.required || a.kind == Kind::Flag || !a.default_value.empty();
        // An entry without values counts as absent, except for flags, which carry none, and
        // repeatable arguments, for which an empty list is a proper result.
        const bool present = it != result.args.end() && (a.kind == Kind::Flag || a.multiple || !it->second.values.empty());
        if (!present) {
            if (required) return std::unexpected(fmt::format("the following required argument was not provided: {}", a.id));
            continue;
        }
        ArgMatch m = std::move(it->second);
        a.set(cli.subcommand, m);
    }
    return cli;
}

// Handles what comes before the subcommand, then hands the remaining words to a SubParser. A Cli
// comes back only when there is something to run; help, version output and errors all come back as
// a ParseStop.
std::expected<Cli, ParseStop> parse_command_line(std::span<const std::string> args) {
    // With no words at all the short help appears, but with the 2 and false of an error, since no
    // command was given.
    if (args.empty()) return std::unexpected(ParseStop{2, false, render_help(nullptr, false)});
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A "--" in front of the subcommand is refused: the error names the word after it, and if
        // there is none the help is shown instead.
        if (arg == "--") {
            if (i + 1 >= args.size()) return std::unexpected(ParseStop{2, false, render_help(nullptr, false)});
            return std::unexpected(
                error(fmt::format("unexpected argument '{}' found", text::decode_lossy(args[i + 1])), usage(nullptr)));
        }
        if (arg.starts_with("--")) {
            const auto eq = arg.find('=');
            const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            if (name == "help") return std::unexpected(ParseStop{0, true, render_help(nullptr, true)});
            if (name == "version") return std::unexpected(top_version());
            std::vector<std::string> tips;
            if (auto similar = most_similar(text::decode_lossy(name), {"help", "version"}))
                tips.push_back(fmt::format("a similar argument exists: '--{}'", *similar));
            return std::unexpected(
                error(fmt::format("unexpected argument '--{}' found", text::decode_lossy(name)), usage(nullptr), tips));
        }
        if (looks_like_flag(arg)) {
            // Only the first letter of a cluster matters here, so "-hV" prints help.
            const char c = arg[1];
            if (c == 'h') return std::unexpected(ParseStop{0, true, render_help(nullptr, false)});
            if (c == 'V') return std::unexpected(top_version());
            return std::unexpected(
                error(fmt::format("unexpected argument '-{}' found", text::decode_lossy(arg.substr(1, 1))), usage(nullptr)));
        }
        // Every branch above returns, so the first word that is not a switch ends the loop and
        // args[i] below is in range.
        break;
    }
    const std::string& word = args[i];
    const auto rest = args.subspan(i + 1);
    // help is handled before the table lookup, as it has no entry there.
    if (word == "help") return std::unexpected(help_command(rest));
    const CommandDef* cmd = is_utf8(word) ? find_command(word) : nullptr;
    if (cmd == nullptr) return std::unexpected(unrecognized_subcommand(word, usage(nullptr)));
    SubParser parser(*cmd);
    auto parsed = parser.run(rest);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    auto cli = cli_from_parse(std::move(*parsed));
    // A failure while filling the record is shown like any other usage error, with the command's
    // own usage line.
    if (!cli) return std::unexpected(error(cli.error(), usage(cmd)));
    return std::move(*cli);
}

// An empty name asks for the program's page. An unknown name gives an empty string rather than an
// error, so a caller has to test for that.
std::string help_text(std::string_view subcommand, bool long_help) {
    if (subcommand.empty()) return render_help(nullptr, long_help);
    const CommandDef* c = find_command(subcommand);
    return c == nullptr ? std::string() : render_help(c, long_help);
}

// Lists the commands in table order. Unlike command_names(), it leaves out "help".
std::vector<std::string_view> subcommand_names() {
    std::vector<std::string_view> names;
    for (const auto& d : definitions()) names.push_back(d.name);
    return names;
}

}  // namespace flintmoor::cli
