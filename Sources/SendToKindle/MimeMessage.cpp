#include "SendToKindle/MimeMessage.hpp"

#include "Metadata/TextTools.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tomery::sendtokindle {

namespace {

// Bytes of a file per base64 line of 76 characters, and lines read from disk at a time.
constexpr std::size_t lineBytes = 57;
constexpr std::size_t blockLines = 4096;

// The length of a file's body: base64 lines joined by CRLF, with no line break after the last.
std::int64_t encodedSize(std::int64_t bytes) {
    if (bytes == 0) return 0;
    const auto line = static_cast<std::int64_t>(lineBytes);
    return 4 * ((bytes + 2) / 3) + 2 * ((bytes + line - 1) / line - 1);
}

}  // namespace

// One file as a part's body, base64 text ready for the wire. libcurl's own encoder would hand its upload a few
// hundred bytes per read (one write, one TLS record each: a large send took ten times as long); given whole
// blocks of text, libcurl fills its upload buffer with one call.
struct MimeMessage::Source {
    std::filesystem::path path;
    std::int64_t size = 0;
    std::optional<std::string>* failure = nullptr;
    int fd = -1;
    std::int64_t read = 0;  // bytes of the file read from disk so far
    std::string raw;        // the block read last
    std::string text;       // its base64 lines
    std::size_t at = 0;     // bytes of `text` given out

    ~Source() { close(); }

    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    std::size_t fail(const char* what) {
        if (!*failure) *failure = fmt::format("{} {}", path.filename().string(), what);
        close();
        return CURL_READFUNC_ABORT;
    }

    // All the bytes it had when the message was made have been read (libcurl asks for no more): the file must end
    // here. 0, or the abort of a failure.
    std::size_t ended() {
        char extra;
        ssize_t n;
        while ((n = ::read(fd, &extra, 1)) < 0 && errno == EINTR) {}
        if (n != 0) return fail(n < 0 ? "can’t be read" : "changed while it was being sent");
        close();
        return 0;
    }

    std::size_t give(char* buffer, std::size_t capacity) {
        if (at == text.size()) {
            if (fd < 0 && read == 0) {
                fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) return fail("can’t be read");
                if (size == 0) return ended();
            }
            if (read == size) return 0;
            raw.resize(static_cast<std::size_t>(std::min<std::int64_t>(lineBytes * blockLines, size - read)));
            for (std::size_t got = 0; got < raw.size();) {
                const ssize_t n = ::read(fd, raw.data() + got, raw.size() - got);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return fail("can’t be read");
                if (n == 0) return fail("changed while it was being sent");
                got += static_cast<std::size_t>(n);
            }
            const std::string encoded = metadata::text::base64Encoded(raw);
            text.clear();
            for (std::size_t line = 0; line < encoded.size(); line += 76) {
                if (read || line) text += "\r\n";
                text.append(encoded, line, 76);
            }
            read += static_cast<std::int64_t>(raw.size());
            at = 0;
            if (read == size) {
                std::string().swap(raw);  // an assignment would keep the block
                if (const auto failed = ended()) return failed;
            }
        }
        const std::size_t n = std::min(capacity, text.size() - at);
        std::memcpy(buffer, text.data() + at, n);
        at += n;
        if (read == size && at == text.size()) std::string().swap(text);
        return n;
    }

    // libcurl rewinds a part before it reads it; a source not yet read is already at its start.
    int rewind() {
        close();
        read = 0;
        raw.clear();
        text.clear();
        at = 0;
        return CURL_SEEKFUNC_OK;
    }
};

namespace {

std::size_t readSource(char* buffer, std::size_t size, std::size_t items, void* source) {
    return static_cast<MimeMessage::Source*>(source)->give(buffer, size * items);
}

int seekSource(void* source, curl_off_t offset, int origin) {
    if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    return static_cast<MimeMessage::Source*>(source)->rewind();
}

curl_slist* listOf(const std::vector<std::string>& lines) {
    curl_slist* list = nullptr;
    for (const auto& line : lines) list = curl_slist_append(list, line.c_str());
    return list;
}

}  // namespace

std::expected<MimeMessage, std::string> MimeMessage::make(CURL* curl, const std::vector<std::string>& headers,
                                                          const std::vector<Part>& parts) {
    MimeMessage m;
    for (const auto& part : parts) {
        struct stat info{};
        if (::stat(part.path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            return std::unexpected(fmt::format("{} can’t be read", part.path.filename().string()));
        auto& source = m.sources_.emplace_back(std::make_unique<Source>());
        source->path = part.path;
        source->size = static_cast<std::int64_t>(info.st_size);
        source->failure = m.failure_.get();
    }

    m.mime_ = curl_mime_init(curl);
    if (!m.mime_) return std::unexpected(std::string("The message couldn’t be made"));
    for (std::size_t i = 0; i < parts.size(); ++i) {
        curl_mimepart* part = curl_mime_addpart(m.mime_);
        Source* source = m.sources_[i].get();
        std::vector<std::string> lines = {"Content-Transfer-Encoding: base64"};
        lines.insert(lines.end(), parts[i].headers.begin(), parts[i].headers.end());
        curl_slist* partHeaders = m.partHeaders_.emplace_back(listOf(lines));
        // libcurl never reads a part it knows to be empty: an empty file's part is left without a size (and the
        // message with it), so that it is read, and found still empty.
        if (!part ||
            curl_mime_data_cb(part, source->size ? encodedSize(source->size) : -1, readSource, seekSource, nullptr,
                              source) != CURLE_OK ||
            curl_mime_type(part, parts[i].mediaType.c_str()) != CURLE_OK ||
            curl_mime_headers(part, partHeaders, 0) != CURLE_OK)
            return std::unexpected(std::string("The message couldn’t be made"));
    }
    m.headers_ = listOf(headers);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, m.headers_);
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, m.mime_);
    return m;
}

MimeMessage::MimeMessage(MimeMessage&& other) noexcept { *this = std::move(other); }

MimeMessage& MimeMessage::operator=(MimeMessage&& other) noexcept {
    if (this == &other) return *this;
    release();
    mime_ = std::exchange(other.mime_, nullptr);
    headers_ = std::exchange(other.headers_, nullptr);
    partHeaders_ = std::move(other.partHeaders_);
    sources_ = std::move(other.sources_);
    failure_ = std::move(other.failure_);
    return *this;
}

MimeMessage::~MimeMessage() { release(); }

void MimeMessage::release() {
    curl_mime_free(std::exchange(mime_, nullptr));
    curl_slist_free_all(std::exchange(headers_, nullptr));
    for (auto* list : partHeaders_) curl_slist_free_all(list);
    partHeaders_.clear();
    sources_.clear();
}

std::optional<std::string> MimeMessage::failure() const { return failure_ ? *failure_ : std::nullopt; }

}  // namespace tomery::sendtokindle
