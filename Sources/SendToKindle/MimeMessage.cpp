#include "SendToKindle/MimeMessage.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

namespace tomery::sendtokindle {

namespace {

// Input bytes per base64 line (76 characters) and lines encoded per block read from a file.
constexpr std::size_t lineBytes = 57;
constexpr std::size_t blockLines = 4096;

std::int64_t encodedSize(std::int64_t bytes) {
    if (bytes == 0) return 0;
    const std::int64_t lines = (bytes + static_cast<std::int64_t>(lineBytes) - 1) / static_cast<std::int64_t>(lineBytes);
    return 4 * ((bytes + 2) / 3) + 2 * (lines - 1);
}

// Base64 by pairs of characters: each 12 bits of input pick two characters at once.
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
struct Pairs {
    char text[4096 * 2] = {};
    constexpr Pairs() {
        for (int i = 0; i < 4096; ++i) {
            text[2 * i] = alphabet[i >> 6];
            text[2 * i + 1] = alphabet[i & 63];
        }
    }
};
constexpr Pairs pairs;

std::size_t encodedLength(std::size_t bytes) { return 4 * ((bytes + 2) / 3); }

// Writes the base64 text of `n` bytes (with its padding) at `out`; returns its end.
char* encode(const unsigned char* in, std::size_t n, char* out) {
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3, out += 4) {
        const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
        std::memcpy(out, pairs.text + 2 * (v >> 12), 2);
        std::memcpy(out + 2, pairs.text + 2 * (v & 0xFFF), 2);
    }
    if (i < n) {
        const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (i + 1 < n ? std::uint32_t{in[i + 1]} << 8 : 0);
        *out++ = alphabet[v >> 18];
        *out++ = alphabet[(v >> 12) & 63];
        *out++ = i + 1 < n ? alphabet[(v >> 6) & 63] : '=';
        *out++ = '=';
    }
    return out;
}

std::string randomBoundary() {
    std::random_device random;
    return fmt::format("{}{:08x}{:08x}", std::string(24, '-'), random(), random());
}

std::string fileName(const std::filesystem::path& path) { return path.filename().string(); }

// The text with a second dot before each dot that begins a line (SMTP's transparency); `atLineStart`: whether
// its first character begins a line.
std::string dotStuffed(const std::string& text, bool atLineStart) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '.' && (i ? text[i - 1] == '\n' : atLineStart)) out += '.';
        out += text[i];
    }
    return out;
}

}  // namespace

std::expected<MimeMessage, std::string> MimeMessage::make(const std::vector<std::string>& headers,
                                                          std::vector<Part> parts) {
    return make(headers, std::move(parts), randomBoundary());
}

std::expected<MimeMessage, std::string> MimeMessage::make(const std::vector<std::string>& headers,
                                                          std::vector<Part> parts, std::string boundary) {
    MimeMessage m;
    for (const auto& part : parts) {
        struct stat info{};
        if (::stat(part.path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            return std::unexpected(fmt::format("{} can’t be read", fileName(part.path)));
        m.fileSizes_.push_back(static_cast<std::int64_t>(info.st_size));
    }

    std::string text = "Content-Type: multipart/mixed; boundary=" + boundary + "\r\nMime-Version: 1.0\r\n";
    for (const auto& h : headers) text += h + "\r\n";
    text += "\r\n";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        text += (i ? "\r\n--" : "--") + boundary + "\r\n";
        text += "Content-Type: " + parts[i].mediaType + "\r\nContent-Transfer-Encoding: base64\r\n";
        for (const auto& h : parts[i].headers) text += h + "\r\n";
        text = dotStuffed(text + "\r\n", i == 0);
        m.size_ += static_cast<std::int64_t>(text.size()) + encodedSize(m.fileSizes_[i]);
        m.pieces_.push_back({std::move(text), static_cast<int>(i)});
        text.clear();
    }
    text = dotStuffed(text + (parts.empty() ? "--" : "\r\n--") + boundary + "--\r\n", parts.empty());
    m.size_ += static_cast<std::int64_t>(text.size());
    m.pieces_.push_back({std::move(text), -1});
    m.parts_ = std::move(parts);
    return m;
}

MimeMessage::MimeMessage(MimeMessage&& other) noexcept { *this = std::move(other); }

MimeMessage& MimeMessage::operator=(MimeMessage&& other) noexcept {
    if (this == &other) return *this;
    closeFile();
    parts_ = std::move(other.parts_);
    fileSizes_ = std::move(other.fileSizes_);
    pieces_ = std::move(other.pieces_);
    size_ = other.size_;
    piece_ = other.piece_;
    textAt_ = other.textAt_;
    inFile_ = other.inFile_;
    fd_ = std::exchange(other.fd_, -1);
    fileRead_ = other.fileRead_;
    firstLine_ = other.firstLine_;
    raw_ = std::move(other.raw_);
    rawSize_ = other.rawSize_;
    rawAt_ = other.rawAt_;
    carry_ = std::move(other.carry_);
    carryAt_ = other.carryAt_;
    return *this;
}

MimeMessage::~MimeMessage() { closeFile(); }

void MimeMessage::closeFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::expected<void, std::string> MimeMessage::loadMore() {
    const auto part = static_cast<std::size_t>(pieces_[piece_].part);
    const auto wanted = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(lineBytes * blockLines), fileSizes_[part] - fileRead_));
    raw_.resize(lineBytes * blockLines);
    std::size_t got = 0;
    while (got < wanted) {
        const ssize_t n = ::read(fd_, raw_.data() + got, wanted - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(fmt::format("{} can’t be read", fileName(parts_[part].path)));
        if (n == 0) return std::unexpected(fmt::format("{} changed while it was being sent", fileName(parts_[part].path)));
        got += static_cast<std::size_t>(n);
    }
    fileRead_ += static_cast<std::int64_t>(got);
    rawSize_ = got;
    rawAt_ = 0;
    return {};
}

std::size_t MimeMessage::encodeLines(char* out, std::size_t capacity) {
    // Lines that fit whole go straight to `out`; the first that doesn't is kept in `carry_` for the next call.
    std::size_t written = 0;
    while (rawAt_ < rawSize_) {
        const std::size_t n = std::min(lineBytes, rawSize_ - rawAt_);
        const std::size_t separator = firstLine_ ? 0 : 2;
        const std::size_t length = separator + encodedLength(n);
        char* at = out + written;
        if (length > capacity - written) {
            if (written == capacity) break;
            carry_.resize(length);
            at = carry_.data();
            carryAt_ = 0;
        }
        if (separator) {
            at[0] = '\r';
            at[1] = '\n';
        }
        encode(raw_.data() + rawAt_, n, at + separator);
        rawAt_ += n;
        firstLine_ = false;
        if (at != out + written) break;
        written += length;
    }
    return written;
}

std::expected<std::size_t, std::string> MimeMessage::read(char* buffer, std::size_t capacity) {
    std::size_t given = 0;
    while (given < capacity && piece_ < pieces_.size()) {
        const Piece& piece = pieces_[piece_];
        if (!inFile_) {
            const std::size_t n = std::min(capacity - given, piece.text.size() - textAt_);
            std::memcpy(buffer + given, piece.text.data() + textAt_, n);
            textAt_ += n;
            given += n;
            if (textAt_ < piece.text.size()) continue;
            textAt_ = 0;
            if (piece.part < 0) {
                ++piece_;
                continue;
            }
            const auto& path = parts_[static_cast<std::size_t>(piece.part)].path;
            fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd_ < 0) return std::unexpected(fmt::format("{} can’t be read", fileName(path)));
            inFile_ = true;
            fileRead_ = 0;
            firstLine_ = true;
            rawSize_ = rawAt_ = 0;
            carry_.clear();
            carryAt_ = 0;
            continue;
        }
        if (carryAt_ < carry_.size()) {
            const std::size_t n = std::min(capacity - given, carry_.size() - carryAt_);
            std::memcpy(buffer + given, carry_.data() + carryAt_, n);
            carryAt_ += n;
            given += n;
            continue;
        }
        if (rawAt_ < rawSize_) {
            given += encodeLines(buffer + given, capacity - given);
            continue;
        }
        if (fileRead_ < fileSizes_[static_cast<std::size_t>(piece.part)]) {
            if (auto more = loadMore(); !more) return std::unexpected(more.error());
            continue;
        }
        // All the bytes it had when the message was made: it must end here.
        char extra;
        ssize_t n;
        while ((n = ::read(fd_, &extra, 1)) < 0 && errno == EINTR) {}
        if (n != 0) {
            const std::string name = fileName(parts_[static_cast<std::size_t>(piece.part)].path);
            return std::unexpected(n < 0 ? fmt::format("{} can’t be read", name)
                                         : fmt::format("{} changed while it was being sent", name));
        }
        closeFile();
        inFile_ = false;
        ++piece_;
    }
    return given;
}

}  // namespace tomery::sendtokindle
