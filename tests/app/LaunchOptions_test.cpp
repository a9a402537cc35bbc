/*
 * Runs the launch argument reader over tables of argument lists and checks what each list turns
 * into. LaunchOptions::parse yields the option values, LaunchOptions::command tells an ordinary
 * start from help, version and an unknown option, and DesktopRequest::fromArguments picks out
 * files, search text and addresses. The tables lean on one rule, that a switch which takes a value
 * consumes the next argument whatever it looks like, and the last test holds all three readers to
 * it on the same lists.
 */
#include "Tomery/Common/LaunchOptions.hpp"
#include "Tomery/App/DesktopRequest.hpp"

#include <gtest/gtest.h>

using namespace tomery::app;

namespace {

LaunchOptions parse(std::vector<std::string> switches) {
    switches.insert(switches.begin(), "/usr/bin/tomery");
    return LaunchOptions::parse(switches, "/cwd");
}

TEST(LaunchOptions, NoArgumentsGiveTheDefaultsOfAnOrdinaryLaunch) {
    const auto options = LaunchOptions::parse({"/usr/bin/tomery"}, "/");
    EXPECT_EQ(options, LaunchOptions{});
    EXPECT_TRUE(options.isOrdinary());
    EXPECT_EQ(options.voyageSeconds, 600);
    EXPECT_EQ(options.fixThreshold, 80);
    // A list without even a program name is accepted too, so the parser can't assume that a first
    // element exists.
    EXPECT_EQ(LaunchOptions::parse({}, "/"), LaunchOptions{});
}

struct Case {
    const char* name;
    std::vector<std::string> switches;
    std::function<bool(const LaunchOptions&)> holds;
};

TEST(LaunchOptions, ParsesTheArgumentListAsTheSwitchTableSays) {
    // A value that can't be used leaves an optional field unset, puts a number back to its default
    // and adds nothing to a list. With --fix-threshold 70 followed by a bare --fix-threshold the
    // result is 80, the default, not the 70 given before.
    const std::vector<Case> cases = {
        {"layout last: absent and parsing ends", {"--measure", "--layout"},
         [](const LaunchOptions& o) { return !o.layout && o.measure; }},
        {"layout swallows --search as its value", {"--layout", "--search", "word"},
         [](const LaunchOptions& o) { return !o.layout && !o.search; }},
        {"layout list", {"--layout", "list"}, [](const LaunchOptions& o) { return o.layout == LibraryLayout::list; }},
        {"layout is case-sensitive", {"--layout", "Grid"}, [](const LaunchOptions& o) { return !o.layout; }},
        {"cases append in order", {"--case", "a", "--case", "b"},
         [](const LaunchOptions& o) { return o.cases == std::vector<std::string>{"a", "b"}; }},
        {"add-books append, relative to the current folder", {"--add-books", "x.epub", "--add-books", "/abs/y.epub"},
         [](const LaunchOptions& o) {
             // Each --add-books adds one path, unlike --fix-books, where the last occurrence
             // replaces the earlier list.
             return o.addBooks == std::vector<std::filesystem::path>{"/cwd/x.epub", "/abs/y.epub"};
         }},
        {"case given last appends nothing", {"--case", "a", "--case"},
         [](const LaunchOptions& o) { return o.cases == std::vector<std::string>{"a"}; }},
        {"fix-books replaced by the last, bad pieces dropped", {"--fix-books", "3,,x,5", "--fix-books", "7"},
         [](const LaunchOptions& o) { return o.fixBooks == std::vector<std::int64_t>{7}; }},
        {"id list keeps order and repeats", {"--delete-books", "5,3,5,+2,-1,1.0"},
         [](const LaunchOptions& o) { return o.deleteBooks == std::vector<std::int64_t>{5, 3, 5, 2, -1}; }},
        {"fix-threshold not an integer", {"--fix-threshold", "90.5"},
         [](const LaunchOptions& o) { return o.fixThreshold == 80; }},
        {"fix-threshold last", {"--fix-threshold", "70", "--fix-threshold"},
         [](const LaunchOptions& o) { return o.fixThreshold == 80; }},
        {"voyage-seconds not a number", {"--voyage-seconds", "soon"},
         [](const LaunchOptions& o) { return o.voyageSeconds == 600; }},
        {"voyage-seconds exponent", {"--voyage-seconds", "2e3"},
         [](const LaunchOptions& o) { return o.voyageSeconds == 2000; }},
        {"agent other than fake", {"--agent", "Fake"}, [](const LaunchOptions& o) { return !o.fakeAgent; }},
        {"agent fake", {"--agent", "fake"}, [](const LaunchOptions& o) { return o.fakeAgent; }},
        {"select +12", {"--select", "+12"}, [](const LaunchOptions& o) { return o.selectedBook == 12; }},
        {"select 12.0 selects nothing", {"--select", "12.0"}, [](const LaunchOptions& o) { return !o.selectedBook; }},
        {"select beyond 64 bits", {"--select", "9223372036854775808"},
         [](const LaunchOptions& o) { return !o.selectedBook; }},
        {"select with spaces", {"--select", " 12"}, [](const LaunchOptions& o) { return !o.selectedBook; }},
        {"cover size makes the launch not ordinary", {"--cover-size", "4"},
         [](const LaunchOptions& o) { return o.coverSize == 4 && !o.isOrdinary(); }},
        {"system arguments are skipped", {"-psn_0_12345", "--data-dir", "lib"},
         [](const LaunchOptions& o) { return o.dataDirectory == std::filesystem::path("/cwd/lib"); }},
        {"tilde is not expanded", {"--data-dir", "~/lib"},
         [](const LaunchOptions& o) { return o.dataDirectory == std::filesystem::path("/cwd/~/lib"); }},
        {"a value that looks like a switch is a value", {"--search", "--measure"},
         [](const LaunchOptions& o) { return o.search == "--measure" && !o.measure; }},
        {"last occurrence wins", {"--search", "a", "--search", "b"},
         [](const LaunchOptions& o) { return o.search == "b"; }},
        {"delete-to trash", {"--delete-to", "trash"},
         [](const LaunchOptions& o) { return o.deleteTo == tomery::catalog::DeleteDestination::trash; }},
        {"delete-to unknown", {"--delete-to", "bin"}, [](const LaunchOptions& o) { return !o.deleteTo; }},
        {"daily-work-after not a number", {"--daily-work-after", "1,5"},
         [](const LaunchOptions& o) { return !o.dailyWorkAfter; }},
        {"notify-background 0", {"--notify-background", "0"},
         [](const LaunchOptions& o) { return o.notifyInBackgroundAfter == 0.0; }},
        {"notify-background infinite is no number", {"--notify-background", "inf"},
         [](const LaunchOptions& o) { return !o.notifyInBackgroundAfter; }},
        {"update-feed not a URL", {"--update-feed", "not a url"}, [](const LaunchOptions& o) { return !o.updateFeed; }},
        {"update-feed URL", {"--update-feed", "https://example.org/feed.json"},
         [](const LaunchOptions& o) { return o.updateFeed == "https://example.org/feed.json" && o.isOrdinary(); }},
        {"search, select, library and actions keep a launch ordinary",
         {"--search", "x", "--select", "3", "--library", "/l", "--delete-books", "1"},
         [](const LaunchOptions& o) { return o.isOrdinary(); }},
        {"background keeps a launch ordinary", {"--background"},
         [](const LaunchOptions& o) { return o.background && o.isOrdinary(); }},
        {"flags", {"--measure", "--fix-review", "--empty-deleted", "--back-up", "--record-opens"},
         [](const LaunchOptions& o) {
             return o.measure && o.fixReview && o.emptyDeleted && o.backUp && o.recordOpens && !o.isOrdinary();
         }},
    };
    for (const auto& c : cases) EXPECT_TRUE(c.holds(parse(c.switches))) << c.name;
}

TEST(LaunchOptions, TheAmazonOverrideNeedsADataDirectoryAndALoopbackHost) {
    const std::vector<std::pair<std::vector<std::string>, std::optional<std::string>>> cases = {
        {{"--amazon-server", "https://127.0.0.1:8443/"}, std::nullopt},
        {{"--data-dir", "/d", "--amazon-server", "https://127.0.0.1:8443/"}, "https://127.0.0.1:8443/"},
        {{"--data-dir", "/d", "--amazon-server", "http://[::1]:80/x"}, "http://[::1]:80/x"},
        {{"--data-dir", "/d", "--amazon-server", "http://LOCALHOST/"}, "http://LOCALHOST/"},
        {{"--data-dir", "/d", "--amazon-server", "https://read.example.com/"}, std::nullopt},
        {{"--data-dir", "/d", "--amazon-server", "https://127.0.0.1.example.com/"}, std::nullopt},
        {{"--data-dir", "/d", "--amazon-server", "ftp://127.0.0.1/"}, std::nullopt},
    };
    for (const auto& [switches, expected] : cases)
        EXPECT_EQ(parse(switches).loopbackOverrideURL(), expected) << switches.back();
}

TEST(LaunchOptions, ValueForms) {
    using namespace launchvalues;
    EXPECT_EQ(integer("-7"), -7);
    EXPECT_EQ(integer("+0"), 0);
    EXPECT_FALSE(integer("+-7"));
    EXPECT_FALSE(integer(""));
    EXPECT_FALSE(integer("+"));
    // An exponent is refused here, although --voyage-seconds takes one and reads 2e3 as 2000.
    EXPECT_FALSE(integer("1e3"));
    // The lowest 64-bit value has a magnitude one above the highest, so code that reads the digits
    // as a positive number first and negates afterwards would overflow. The same digits without
    // the minus are refused in the --select row of the switch table.
    EXPECT_EQ(integer("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(number("1.5"), 1.5);
    EXPECT_EQ(number("+30"), 30);
    // A NaN isn't equal even to itself, so one stored in an option could make two readings of the
    // same list compare unequal.
    EXPECT_FALSE(number("nan"));
    EXPECT_FALSE(number("1.5s"));
    EXPECT_EQ(idList(""), std::vector<std::int64_t>{});
}

// The command is settled by the first argument from the left that is help, version or an unknown
// option. A default Command means that none was found and the launch goes on. Values, files of
// --add, operands and whatever follows -- are passed over, which is why --search --help is an
// ordinary launch.
TEST(LaunchOptions, HelpVersionAndUnknownOptionsAreReadBeforeAnythingStarts) {
    using Kind = LaunchOptions::Command::Kind;
    struct CommandCase {
        const char* name;
        std::vector<std::string> switches;
        // For unknownOption the text beside the kind is the offending argument exactly as typed;
        // for the other kinds it stays empty.
        LaunchOptions::Command expected;
    };
    const std::vector<CommandCase> cases = {
        {"nothing", {}, {}},
        {"a person's launch from the desktop", {"--add", "/b/one.epub", "two.epub", "tomery://book/3"}, {}},
        {"a test launch", {"--data-dir", "/d", "--measure", "--library", "/l", "--case", "x"}, {}},
        {"help", {"--help"}, {Kind::help, {}}},
        {"version after a switch", {"--data-dir", "/d", "--version"}, {Kind::version, {}}},
        {"a misspelt switch", {"--data-dir", "/d", "--verison"}, {Kind::unknownOption, "--verison"}},
        {"a short option", {"-x"}, {Kind::unknownOption, "-x"}},
        {"an unknown option after the files of --add", {"--add", "a.epub", "--bogus"}, {Kind::unknownOption, "--bogus"}},
        {"a value that looks like an option is a value", {"--search", "--help"}, {}},
        {"a file named like an option after --", {"--", "--help", "-x"}, {}},
        {"a lone dash is no option", {"-"}, {}},
        {"help wins over what follows", {"--help", "--bogus"}, {Kind::help, {}}},
    };
    for (const auto& c : cases) {
        auto arguments = c.switches;
        arguments.insert(arguments.begin(), "/usr/bin/tomery");
        EXPECT_EQ(LaunchOptions::command(arguments), c.expected) << c.name;
    }
}

TEST(LaunchOptions, TheUsageNamesEverySwitchTheListReads) {
    const auto usage = LaunchOptions::usage();
    // Walking switchNames() makes a newly added switch fail here until the usage has its line. The
    // two spaces before and the one after pin the whole name: a search for --add alone would also
    // be met by --add-books.
    for (const auto& name : LaunchOptions::switchNames())
        EXPECT_NE(usage.find("  " + name + " "), std::string::npos) << name;
}

// A switch's line says what the launch does with it, not more: the folder is only stored (watching is a setting),
// and review mode opens no window.
TEST(LaunchOptions, TheUsageClaimsNoMoreThanTheSwitchesDo) {
    const auto usage = LaunchOptions::usage();
    // Cuts out the text from a switch's indented name to the end of its line. If no newline
    // follows, find gives npos and substr clamps the huge length to the rest of the text. A switch
    // that isn't listed yields an empty string.
    const auto line = [&usage](const std::string& name) {
        const auto at = usage.find("  " + name + " ");
        return at == std::string::npos ? std::string() : usage.substr(at, usage.find('\n', at) - at);
    };
    const struct {
        std::string name;
        std::string claim;
    } cases[] = {{"--watch-folder", "watch DIR"}, {"--fix-review", "window"}};
    for (const auto& c : cases) {
        const auto text = line(c.name);
        // An empty line contains no claim either, so without this stop a switch missing from the
        // usage would pass the check below.
        ASSERT_FALSE(text.empty()) << c.name;
        EXPECT_EQ(text.find(c.claim), std::string::npos) << text;
    }
}

// A switch is its exact name and each value the bytes it was given: file names need not be UTF-8, and GNU's joined
// forms are no switches here.
TEST(LaunchOptions, SwitchesAreWholeArgumentsAndValuesKeepTheirBytes) {
    const std::vector<Case> cases = {
        {"a data folder whose name is no UTF-8", {"--data-dir", "d\xff\xfe"},
         [](const LaunchOptions& o) { return o.dataDirectory == std::filesystem::path("/cwd/d\xff\xfe"); }},
        {"books whose names are Latin-1", {"--add-books", "caf\xe9.epub", "--add-books", "/b/\xe9t\xe9.epub"},
         [](const LaunchOptions& o) {
             // A hex escape runs on for as long as hex digits follow. These literals work because
             // t and the full stop are none; a letter from a to f right after \xe9 would be taken
             // into the escape.
             return o.addBooks == std::vector<std::filesystem::path>{"/cwd/caf\xe9.epub", "/b/\xe9t\xe9.epub"};
         }},
        {"values that are numbers stay those numbers", {"--search", "1", "--case", "2", "--case", "0"},
         [](const LaunchOptions& o) { return o.search == "1" && o.cases == std::vector<std::string>{"2", "0"}; }},
        {"a value that is a switch's name", {"--case", "--data-dir", "--search", "--case"},
         [](const LaunchOptions& o) {
             // --case takes --data-dir as its value and --search takes --case, so the four
             // arguments make two pairs and no data directory is read.
             return o.cases == std::vector<std::string>{"--data-dir"} && o.search == "--case" && !o.dataDirectory;
         }},
        {"a joined value is no switch", {"--data-dir=/d", "--search=x"},
         [](const LaunchOptions& o) { return !o.dataDirectory && !o.search; }},
        {"a flag with a value is no flag", {"--measure=1", "--background=yes"},
         [](const LaunchOptions& o) { return !o.measure && !o.background; }},
        {"given last, a switch undoes its earlier value", {"--search", "a", "--select", "3", "--search"},
         [](const LaunchOptions& o) { return !o.search && o.selectedBook == 3; }},
    };
    for (const auto& c : cases) EXPECT_TRUE(c.holds(parse(c.switches))) << c.name;

    using Kind = LaunchOptions::Command::Kind;
    // These rows probe where one argument's role ends and the next begins. After --add, -b.epub is
    // a file; once --search x has come between, the run of files is over and the same word is an
    // unknown option. In --search -- --bogus the dashes are the search text, so they don't end the
    // switches and --bogus is still judged. -psn_0_12345 is reported here although parse() passes
    // over it.
    const std::vector<std::pair<std::vector<std::string>, LaunchOptions::Command>> commands = {
        {{"--data-dir=/d"}, {Kind::unknownOption, "--data-dir=/d"}},
        {{"--measure=1"}, {Kind::unknownOption, "--measure=1"}},
        {{"--help=1"}, {Kind::unknownOption, "--help=1"}},
        {{"-hx"}, {Kind::unknownOption, "-hx"}},
        {{"-psn_0_12345"}, {Kind::unknownOption, "-psn_0_12345"}},
        {{"--add", "-b.epub", "tomery://book/1"}, {}},
        {{"--add", "a.epub", "--search", "x", "-b.epub"}, {Kind::unknownOption, "-b.epub"}},
        {{"--search", "--add", "-x"}, {Kind::unknownOption, "-x"}},
        {{"--search", "--", "--bogus"}, {Kind::unknownOption, "--bogus"}},
        {{"--bogus", "--help"}, {Kind::unknownOption, "--bogus"}},
        {{"--version", "--help"}, {Kind::version, {}}},
        {{"--case", "1", "-1"}, {Kind::unknownOption, "-1"}},
    };
    for (const auto& [switches, expected] : commands) {
        auto arguments = switches;
        arguments.insert(arguments.begin(), "/usr/bin/tomery");
        EXPECT_EQ(LaunchOptions::command(arguments), expected) << testing::PrintToString(switches);
    }
}

// The options, the command check and the desktop's request read one argument list alike: an argument is a switch, a
// switch's value, a file of "--add" or an operand, never two of these, and after "--" nothing is a switch.
TEST(LaunchOptions, TheOptionsTheCommandAndTheRequestReadEachArgumentAsOneThing) {
    const std::filesystem::path here = "/cwd";
    const struct {
        const char* name;
        std::vector<std::string> switches;
        std::function<bool(const LaunchOptions&)> holds;
        DesktopRequest request;
    } cases[] = {
        {"no switch after --",
         {"--", "--measure", "--data-dir", "/d", "--add", "/x.epub", "--search", "y", "--delete-books", "1",
          "tomery://book/5"},
         [](const LaunchOptions& o) { return o == LaunchOptions{}; }, {{}, std::nullopt, {"tomery://book/5"}}},
        {"a value is no switch to the request", {"--case", "--add", "/x.epub", "--library", "--search", "y"},
         [](const LaunchOptions& o) {
             // --case has taken --add, so /x.epub is a mere operand and isn't added, and --library
             // has taken --search, so y is no search text.
             return o.cases == std::vector<std::string>{"--add"} && o.library == "/cwd/--search";
         }, {}},
        {"the layout's value is no search", {"--layout", "--search", "word"},
         [](const LaunchOptions& o) { return !o.layout && !o.search; }, {}},
        {"a value is no address", {"--data-dir", "tomery://book/3", "--script", "tomery://book/4"},
         [&here](const LaunchOptions& o) {
             // The data directory is joined to the current folder even when it looks like an
             // address, whereas the script's value stays as given. Neither address reaches the
             // request's open list.
             return o.dataDirectory == here / "tomery://book/3" && o.script == "tomery://book/4";
         }, {}},
        {"the search's value is only the search", {"--search", "--add", "a.epub", "tomery://book/6"},
         [](const LaunchOptions& o) { return o.search == "--add"; }, {{}, "--add", {"tomery://book/6"}}},
        {"the files of --add stop at --", {"--add", "a.epub", "--", "b.epub", "-x"},
         [](const LaunchOptions& o) { return o == LaunchOptions{}; }, {{"/cwd/a.epub"}, std::nullopt, {}}},
        {"addresses open in order, among files and operands",
         {"tomery://book/1", "--add", "tomery://book/2", "/c.epub", "--", "tomery://book/3"},
         [](const LaunchOptions& o) { return o == LaunchOptions{}; },
         {{"/c.epub"}, std::nullopt, {"tomery://book/1", "tomery://book/2", "tomery://book/3"}}},
        // A last "--search" without its text leaves the window unsearched; the request keeps the text given before.
        {"a search given last without its text", {"--search", "a", "--search"},
         [](const LaunchOptions& o) { return !o.search; }, {{}, "a", {}}},
    };
    for (const auto& c : cases) {
        auto arguments = c.switches;
        arguments.insert(arguments.begin(), "/usr/bin/tomery");
        EXPECT_TRUE(c.holds(LaunchOptions::parse(arguments, here))) << c.name;
        // No row may hold an unknown option: the -x in one of them passes because it stands after
        // --.
        EXPECT_EQ(LaunchOptions::command(arguments), LaunchOptions::Command{}) << c.name;
        const auto request = DesktopRequest::fromArguments(arguments, here);
        EXPECT_EQ(request.add, c.request.add) << c.name;
        EXPECT_EQ(request.search, c.request.search) << c.name;
        EXPECT_EQ(request.open, c.request.open) << c.name;
    }
}

}  // namespace
