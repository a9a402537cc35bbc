#pragma once
// Opening files in an application the person chose. The setting names a ".desktop" application id; only an entry
// installed under $XDG_DATA_HOME/applications (else ~/.local/share/applications), then each of $XDG_DATA_DIRS
// (else /usr/local/share:/usr/share) followed by "/applications", is ever launched. Its Exec line becomes an
// argument vector (quoting and escapes as the desktop entry format has them; field codes %f %F %u %U take the
// files, %c the name, %k the entry's path, %i the icon, %% a percent sign; the deprecated ones are dropped) that is
// started once, directly, never through a shell. An Exec without a file code gets the files appended.
#include <QString>
#include <QStringList>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::app {

struct DesktopApp {
    std::string id;          // "org.gnome.Evince.desktop"
    std::string name;        // the entry's Name
    std::string exec;        // its Exec line
    std::string icon;        // its Icon, if any
    std::filesystem::path entry;  // the entry file
    std::vector<std::string> mimeTypes;  // its MimeType list
};

namespace DesktopApps {

// Where entries are looked for, in order of precedence.
std::vector<std::filesystem::path> searchFolders();
// The installed entry of an application id. Fails with a reason for people: no such entry, or not an application
// that can be started.
std::expected<DesktopApp, std::string> find(const std::string& id);
// Every installed application that can be started, sorted by name; an id found in several folders counts once, from
// the folder of highest precedence (entries of subfolders have ids with '-' for '/').
std::vector<DesktopApp> installed();
// The installed applications whose entries name the MIME type.
std::vector<DesktopApp> handling(std::string_view mimeType);
// The Exec line split into arguments, field codes expanded for `files`. Fails on a malformed line (an unclosed
// quote, an empty program).
std::expected<QStringList, std::string> arguments(const DesktopApp& app, const std::vector<std::filesystem::path>& files);
// Starts the application once with the files; the application, or a reason when it can’t be found or started.
std::expected<DesktopApp, std::string> launch(const std::string& id, const std::vector<std::filesystem::path>& files);

}  // namespace DesktopApps

}  // namespace tomery::app
