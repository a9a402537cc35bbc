/*
 * Stands in for real mail delivery by appending each message to a file as one line of JSON. A send
 * first looks for the text of a forced failure, then encodes the message and appends it under the
 * lock. Decoding reverses the encoding for one line. The stop token is ignored, so a send can't be
 * cancelled midway.
 */
#include "SendToKindle/RecordingMailer.hpp"

#include "Metadata/TextTools.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tomery::sendtokindle {

namespace {

// Gives nothing for a file that can't be opened or read or isn't valid UTF-8, so a caller can't
// tell these cases from a missing file.
std::optional<std::string> readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string text = std::move(bytes).str();
    if (!metadata::text::isValidUTF8(text)) return std::nullopt;
    return text;
}

}  // namespace

std::string RecordingMailer::encode(const KindleMessage& message) {
    nlohmann::json files = nlohmann::json::array();
    for (const auto& f : message.files) files.push_back({{"path", f.path}, {"size", f.size}});
    const nlohmann::json line = {{"recipient", message.recipient},
                                 {"sender", message.sender},
                                 {"subject", message.subject},
                                 {"files", std::move(files)}};
    // The indent of -1 keeps the record on one line, and line breaks inside strings are escaped.
    // Invalid UTF-8, possible in file paths, is replaced; the default handler would throw. Such a
    // path doesn't decode to its original bytes.
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<KindleMessage> RecordingMailer::decode(std::string_view line) {
    try {
        const auto json = nlohmann::json::parse(line);
        KindleMessage m;
        m.recipient = json.at("recipient").get<std::string>();
        m.sender = json.at("sender").get<std::string>();
        m.subject = json.at("subject").get<std::string>();
        for (const auto& f : json.at("files"))
            m.files.push_back({f.at("path").get<std::string>(), f.at("size").get<std::int64_t>()});
        return m;
    } catch (const nlohmann::json::exception&) {
        // Covers malformed JSON as well as missing keys and wrong types.
        return std::nullopt;
    }
}

std::expected<void, MailFailure> RecordingMailer::send(const KindleMessage& message, std::stop_token) {
    // Read anew on every send, so adding or removing the file takes effect at the next one. A
    // forced failure leaves the outbox untouched.
    if (auto fail = readText(folder_ / failName))
        return std::unexpected(MailFailure{std::string(metadata::text::trim(*fail))});
    const std::string bytes = encode(message) + "\n";
    std::lock_guard lock(*lock_);
    return append(bytes);
}

std::expected<void, MailFailure> RecordingMailer::append(const std::string& bytes) {
    std::error_code error;
    std::filesystem::create_directories(folder_, error);
    if (error) return std::unexpected(MailFailure{error.message()});
    std::ofstream out(folder_ / outboxName, std::ios::binary | std::ios::app);
    if (!out) return std::unexpected(MailFailure{std::strerror(errno)});
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Buffered bytes reach the file only here, so a write error such as a full disk shows in the
    // check below and not unnoticed in the destructor.
    out.flush();
    if (!out) return std::unexpected(MailFailure{std::strerror(errno)});
    return {};
}

}  // namespace tomery::sendtokindle
