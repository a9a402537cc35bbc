/*
 * Turns a launch's arguments into a request, and a request into compact JSON and back, so that one
 * process can hand it to another. fromArguments sorts each argument into files, search text or
 * addresses; encode and decode must agree on the JSON keys. itemOf later translates a single
 * address into an item identifier.
 */
#include "DesktopRequest.hpp"

#include "Tomery/Common/LaunchOptions.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace tomery::app {

namespace {

bool isAddress(const std::string& argument) { return argument.starts_with("tomery:"); }

}  // namespace

DesktopRequest DesktopRequest::fromArguments(const std::vector<std::string>& arguments,
                                             const std::filesystem::path& currentDirectory) {
    using Kind = LaunchOptions::Argument::Kind;
    DesktopRequest request;
    for (const auto& [kind, text, value] : LaunchOptions::read(arguments)) {
        const bool file = kind == Kind::file;
        // The order of the tests matters: an address is taken before the file cases, so "tomery:"
        // after "--add" is opened rather than added as a path. A later search replaces an earlier
        // one.
        if (kind == Kind::option && text == "--search" && value) request.search = value;
        else if ((file || kind == Kind::operand) && isAddress(text)) request.open.push_back(text);
        else if (file && (text.starts_with("file:") || text.starts_with('/'))) request.add.push_back(text);
        else if (file) request.add.push_back((currentDirectory / text).string());
    }
    return request;
}

QByteArray DesktopRequest::encode() const {
    QJsonObject object;
    // Paths are bytes (a file name need not be UTF-8): each goes as its bytes in base64.
    QJsonArray adds;
    for (const auto& item : add) adds.append(QString::fromLatin1(QByteArray::fromStdString(item).toBase64()));
    object["addBytes"] = adds;
    if (search) object["search"] = QString::fromStdString(*search);
    QJsonArray opens;
    for (const auto& address : open) opens.append(QString::fromStdString(address));
    object["open"] = opens;
    if (withDisplay) object["display"] = true;
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<DesktopRequest> DesktopRequest::decode(const QByteArray& bytes) {
    const auto document = QJsonDocument::fromJson(bytes);
    // Only input that is no JSON object fails as a whole; missing keys and items of the wrong type
    // are passed over.
    if (!document.isObject()) return std::nullopt;
    const auto object = document.object();
    DesktopRequest request;
    for (const auto& item : object["addBytes"].toArray()) {
        if (!item.isString()) continue;
        // Strict decoding drops a damaged entry, where the lenient default would skip bad
        // characters and yield a different path.
        auto decoded =
            QByteArray::fromBase64Encoding(item.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (decoded) request.add.push_back(decoded.decoded.toStdString());
    }
    for (const auto& item : object["add"].toArray())  // the form of earlier versions
        if (item.isString()) request.add.push_back(item.toString().toStdString());
    if (object["search"].isString()) request.search = object["search"].toString().toStdString();
    for (const auto& item : object["open"].toArray())
        if (item.isString()) request.open.push_back(item.toString().toStdString());
    request.withDisplay = object["display"].toBool();
    return request;
}

std::optional<std::string> DesktopRequest::itemOf(const std::string& address) {
    static constexpr std::string_view prefix = "tomery://book/";
    if (address.rfind(prefix, 0) != 0) return std::nullopt;
    auto id = address.substr(prefix.size());
    while (!id.empty() && id.back() == '/') id.pop_back();
    if (id.empty() || id.size() > 18 || id.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return "book." + id;
}

}  // namespace tomery::app
