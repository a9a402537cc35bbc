#pragma once
// A multipart/mixed message as it goes to the SMTP server, produced piece by piece as the transfer asks for it:
// the message headers ("Content-Type" with the boundary and "Mime-Version" first, then the given ones), then
// each file as a base64 part of 76-character lines, read from disk in large blocks and encoded straight into
// the caller's buffer (the transfer's upload buffer), so that each call fills it whole. Nothing but the current
// block of one file is held in memory. The text is ready for SMTP's DATA: a line that begins with a dot (only a
// header line given could) gets a second one; base64 lines and boundaries never begin with one.
//
// Each file's size is taken when the message is made, so that `size()` is known before the first byte; a file
// that is then shorter or longer when read fails the read rather than sending a cut or padded book.
#include <cstdint>
#include <expected>
#include <filesystem>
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

    // `headers`: complete header lines without line breaks. Fails with "<file name> can’t be read" for a file
    // that isn't there or isn't a regular file.
    static std::expected<MimeMessage, std::string> make(const std::vector<std::string>& headers,
                                                        std::vector<Part> parts);
    // The same with a boundary of the caller's (tests); it must not occur in base64 text (start it with "-").
    static std::expected<MimeMessage, std::string> make(const std::vector<std::string>& headers,
                                                        std::vector<Part> parts, std::string boundary);

    MimeMessage(MimeMessage&&) noexcept;
    MimeMessage& operator=(MimeMessage&&) noexcept;
    ~MimeMessage();

    // The whole message's length in bytes.
    std::int64_t size() const { return size_; }
    // Fills up to `capacity` bytes of `buffer` with the next bytes of the message; 0 once it has all been read.
    // Fails when a file can't be read or its size changed since the message was made.
    std::expected<std::size_t, std::string> read(char* buffer, std::size_t capacity);

private:
    MimeMessage() = default;
    // Reads the next block of the current file into `raw_`.
    std::expected<void, std::string> loadMore();
    // Encodes lines of `raw_` into `out`; the bytes written.
    std::size_t encodeLines(char* out, std::size_t capacity);
    void closeFile();

    struct Piece {
        std::string text;  // literal bytes, or empty for a file's part body
        int part = -1;     // the part whose file follows `text`, or -1
    };

    std::vector<Part> parts_;
    std::vector<std::int64_t> fileSizes_;
    std::vector<Piece> pieces_;
    std::int64_t size_ = 0;

    std::size_t piece_ = 0;     // the piece being read
    std::size_t textAt_ = 0;    // bytes of its text already given out
    bool inFile_ = false;       // past the text, in the file of the piece
    int fd_ = -1;
    std::int64_t fileRead_ = 0;  // bytes of the current file read so far
    bool firstLine_ = true;      // no line of the current file given out yet
    std::vector<unsigned char> raw_;
    std::size_t rawSize_ = 0;   // bytes of the block in `raw_`
    std::size_t rawAt_ = 0;     // bytes of it encoded
    std::string carry_;         // an encoded line that didn't fit the caller's buffer
    std::size_t carryAt_ = 0;   // bytes of it given out
};

}  // namespace tomery::sendtokindle
