#pragma once
// A multipart/mixed message built with libcurl's MIME API as the upload of an SMTP transfer: libcurl writes
// "Content-Type" with its boundary and "Mime-Version" first, then the given header lines, then each file as a
// part of its own header lines and a base64 body of 76-character lines. The files are read from disk in blocks as
// the upload asks for them; nothing but the current block of one file is held in memory.
//
// Each file's size is taken when the message is made, so that the message's size is known before the first byte
// (SMTP's SIZE; not when a file is empty); a file that is then shorter or longer when read stops the upload, and
// `failure()` says which, rather than a cut or padded book being sent.
#include <curl/curl.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tomery::sendtokindle {

class MimeMessage {
public:
    struct Part {
        std::filesystem::path path;
        std::string mediaType;
        // Further header lines of the part, without line breaks (its Content-Disposition).
        std::vector<std::string> headers;
    };

    // Sets the message as the upload of `curl` (its MIME post and header lines); it must outlive the transfer.
    // `headers`: complete header lines without line breaks. Fails with "<file name> can’t be read" for a file
    // that isn't there or isn't a regular file.
    static std::expected<MimeMessage, std::string> make(CURL* curl, const std::vector<std::string>& headers,
                                                        const std::vector<Part>& parts);

    MimeMessage(MimeMessage&&) noexcept;
    MimeMessage& operator=(MimeMessage&&) noexcept;
    ~MimeMessage();

    // Why a file stopped the upload: "<name> can’t be read" or "<name> changed while it was being sent".
    std::optional<std::string> failure() const;

    struct Source;

private:
    MimeMessage() = default;
    void release();

    curl_mime* mime_ = nullptr;
    curl_slist* headers_ = nullptr;
    std::vector<curl_slist*> partHeaders_;
    std::vector<std::unique_ptr<Source>> sources_;
    std::shared_ptr<std::optional<std::string>> failure_ = std::make_shared<std::optional<std::string>>();
};

}  // namespace tomery::sendtokindle
