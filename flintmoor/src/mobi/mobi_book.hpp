#pragma once
// The book build: a reflowable or fixed-layout book as KF8-only AZW3 or dual MOBI7+KF8.
#include "mobi/exth.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace flintmoor::mobi {

// What the book build needs of a package. Hrefs are relative to the package document's folder.
struct BookSource {
    exth::BookMetadata meta;
    std::vector<std::string> spine;  // content document hrefs in reading order
    struct Resource {
        std::string href;
        std::string media_type;
    };
    std::vector<Resource> images;  // manifest images, manifest order
    std::vector<Resource> fonts;   // manifest fonts, manifest order
    std::optional<std::string> cover_href;
    // Images the book's other cover rules name, in order: the cover when the first gives none.
    std::vector<std::string> cover_fallbacks;
    struct TocEntry {
        std::string label;
        std::string target;    // document href, decoded and normalised
        std::string fragment;  // decoded; empty for the document's start
        int depth = 0;
    };
    std::vector<TocEntry> toc;  // reading order, depth 0 = top level
    // Guide references: "text" (where reading starts) and "toc", from the package guide or the landmarks.
    struct GuideRef {
        std::string type;
        std::string title;
        std::string target;    // document href, decoded and normalised
        std::string fragment;  // decoded; empty for the document's start
    };
    std::vector<GuideRef> guide;
    // Reads a book file by its normalised href (fonts already de-obfuscated, pages made for images that
    // stand in the spine included); nothing when unreadable.
    std::function<std::optional<std::string>(const std::string& href)> read;
};

struct BookBuildOptions {
    bool kf8_only = true;
    bool no_compress = false;
    bool include_cmet = false;
    bool no_hd_images = false;  // leave out the container of full-size copies of reduced images
    bool creator_tag = false;
    std::optional<std::string> doc_type;
    bool kindle_limits = true;
    bool self_check = true;
    const std::string* source_bytes = nullptr;  // the EPUB, for the SRCS record (not owned; outlives the build)
    // Without source_bytes: reads the EPUB when its SRCS record is made, past the text's peak of memory.
    std::function<std::optional<std::string>()> read_source;
    struct Font {
        std::string family;
        int weight = 400;
        bool italic = false;
        std::string data;
    };
    std::vector<Font> embed_fonts;  // user fonts added to the book, selected for the body and paragraphs
    bool force_user_fonts = false;  // leave the book's fonts out and strip every font-family
    std::uint32_t timestamp = 0;    // PalmDB dates; 0 = now
    std::function<void()> inputs_read;  // called once the book's files are all read, before the file is written
    bool output_staged = false;         // the output is a private temporary file: written where it is
};

// Builds the file bytes.
std::expected<std::string, std::string> build_book_bytes(const BookSource& source, const BookBuildOptions& options);
// Builds and writes the file (temporary file beside it, then rename).
std::expected<void, std::string> build_book(const BookSource& source, const BookBuildOptions& options,
                                            const std::filesystem::path& output);


}  // namespace flintmoor::mobi
