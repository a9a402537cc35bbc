#pragma once
// The converter's option table: its subcommands, their arguments and help texts. The parser (cli.cpp)
// reads it to parse, to fill the records and to lay out help.
#include "cli/cli.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace flintmoor::cli::table {

inline constexpr std::string_view kProgram = "flintmoor";
inline constexpr std::string_view kAbout = "Kindle MOBI builder for dictionaries and books";
inline constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

enum class Kind { Flag, Path, Text, Int };

using Setter = std::function<void(CliCommand&, const ArgMatch&)>;

struct ArgDef {
    std::string_view id;
    Kind kind = Kind::Flag;
    bool positional = false;
    std::string_view long_name;  // empty: the id with hyphens
    char short_name = 0;
    bool required = false;
    bool hidden = false;
    bool multiple = false;  // may repeat, each occurrence adds its values
    int num_values = 1;
    std::string_view default_value;
    std::int64_t min = 0;
    std::int64_t max = 0;
    std::vector<std::string_view> value_names;  // empty: the upper-case id
    std::vector<std::string_view> conflicts;
    std::vector<std::string_view> overrides;
    std::vector<std::string_view> requires_;
    std::string_view help;
    std::string_view long_help;
    Setter set;

    ArgDef& short_(char c) { short_name = c; return *this; }
    ArgDef& long_(std::string_view l) { long_name = l; return *this; }
    ArgDef& hide() { hidden = true; return *this; }
    ArgDef& require() { required = true; return *this; }
    ArgDef& repeat() { multiple = true; return *this; }
    ArgDef& def(std::string_view v) { default_value = v; return *this; }
    ArgDef& range(std::int64_t lo, std::int64_t hi) { min = lo; max = hi; return *this; }
    ArgDef& names(std::vector<std::string_view> n) { value_names = std::move(n); return *this; }
    ArgDef& conflicts_with(std::string_view id_) { conflicts.push_back(id_); return *this; }
    ArgDef& overrides_with(std::string_view id_) { overrides.push_back(id_); return *this; }
    ArgDef& requires_arg(std::string_view id_) { requires_.push_back(id_); return *this; }
    ArgDef& values(int n) { num_values = n; return *this; }
    ArgDef& long_text(std::string_view t) { long_help = t; return *this; }

    std::string long_option() const {
        if (!long_name.empty()) return std::string(long_name);
        std::string s(id);
        std::replace(s.begin(), s.end(), '_', '-');
        return s;
    }
    std::vector<std::string> value_name_list() const {
        if (!value_names.empty()) return {value_names.begin(), value_names.end()};
        std::string s(id);
        for (char& c : s) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        return std::vector<std::string>(static_cast<std::size_t>(num_values), s);
    }
    // As the argument is named in usage and messages: "--output <OUTPUT>", "--rtl", "<INPUT>".
    std::string display() const {
        std::string out;
        if (positional) {
            for (const auto& n : value_name_list()) out += (out.empty() ? "<" : " <") + n + ">";
            return out;
        }
        out = "--" + long_option();
        if (kind != Kind::Flag)
            for (const auto& n : value_name_list()) out += " <" + n + ">";
        return out;
    }
};

struct CommandDef {
    std::string_view name;
    std::string_view about;
    std::string_view long_about;
    bool has_version = true;
    std::vector<ArgDef> args;
    std::function<CliCommand()> make;

    const ArgDef* find_id(std::string_view id) const {
        for (const auto& a : args)
            if (a.id == id) return &a;
        return nullptr;
    }
};

// Every subcommand, in the order help lists them; built once.
const std::vector<CommandDef>& definitions();
// The subcommand named `name`, or null.
const CommandDef* find_command(std::string_view name);

}  // namespace flintmoor::cli::table
