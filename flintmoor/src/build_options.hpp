#pragma once
// The options of one book or dictionary build: one record, filled from the command line (or the legacy
// argument form, or the comic build) and read by the writer.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace flintmoor {

struct BuildOptions {
    bool no_compress = false;
    bool headwords_only = false;
    bool include_cmet = false;
    bool no_hd_images = false;
    bool creator_tag = false;
    bool kf8_only = true;                 // false: a dual MOBI7+KF8 file
    std::optional<std::string> doc_type;  // "EBOK" or "PDOC"
    bool kindle_limits = true;
    bool self_check = true;  // the HTML self-check of the written text
    bool strict_accents = false;
    bool fold_accents = false;
    bool force_user_fonts = false;
    std::optional<std::filesystem::path> shown_output;  // the path named in messages when not the one written
    // Called once every file of the book has been read, before the output is written (at most once).
    std::function<void()> inputs_read;
    // The output path is a private temporary file (a StagedOutput's) that the caller moves into place: written
    // and flushed where it is.
    bool output_staged = false;
};

}  // namespace flintmoor
