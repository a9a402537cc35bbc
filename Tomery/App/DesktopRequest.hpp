#pragma once
// What a launch from the desktop asks of the running app: files to add ("--add FILE…"), a text to search for
// ("--search TEXT") and "tomery://book/<id>" addresses to open. A second process sends it to the first one.
#include <QByteArray>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tomery::app {

struct DesktopRequest {
    std::vector<std::string> add;      // absolute paths or file: URLs, as given
    std::optional<std::string> search;
    std::vector<std::string> open;     // "tomery:" addresses
    // The launch that sent it has a display to show its windows on (a launch from the desktop): an app running
    // without one gives way to it.
    bool withDisplay = false;

    // As `LaunchOptions::read` reads the list: the files of "--add", the value of the last "--search" given one, and
    // "tomery:" addresses to open among the files and operands. Relative paths are taken against `currentDirectory`.
    static DesktopRequest fromArguments(const std::vector<std::string>& arguments,
                                        const std::filesystem::path& currentDirectory);
    QByteArray encode() const;
    static std::optional<DesktopRequest> decode(const QByteArray& bytes);
    // The Spotlight-style item of a "tomery://book/<id>" address ("book.<id>"), none for any other address.
    static std::optional<std::string> itemOf(const std::string& address);

    bool empty() const { return add.empty() && !search && open.empty(); }
    bool operator==(const DesktopRequest&) const = default;
};

}  // namespace tomery::app
