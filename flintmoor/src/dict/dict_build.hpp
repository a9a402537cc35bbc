#pragma once
// The dictionary build: an EPUB dictionary with idx:entry markup to a MOBI7 Kindle dictionary with its
// orthographic index.
#include "dict/dict_messages.hpp"
#include "epub/opf.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flintmoor::mobi {

struct DictionaryBuildOptions {
    bool no_compress = false;
    bool headwords_only = false;
    std::optional<std::string> embedded_source;  // the EPUB, for the SRCS record
    bool include_cmet = false;
    bool creator_tag = false;
    bool kindle_limits = true;
    bool self_check = true;
    bool strict_accents = false;
    bool fold_accents = false;
    std::uint32_t timestamp = 0;  // PalmDB dates; 0 = SOURCE_DATE_EPOCH or now
    std::optional<std::filesystem::path> shown_output;  // the path named in messages when not the one written
    std::function<void()> inputs_read;  // called once the book's files are all read, before the file is written
    bool output_staged = false;         // the output is a private temporary file: written where it is
};

// The file bytes of the dictionary.
std::expected<std::string, std::string> build_dictionary_bytes(const opf::Package& package,
                                                               const DictionaryBuildOptions& options,
                                                               const MessageSink& messages);
// Builds and writes the file ("Wrote {} ({} bytes)" on success).
std::expected<void, std::string> build_dictionary(const opf::Package& package, const std::filesystem::path& output,
                                                  const DictionaryBuildOptions& options,
                                                  const MessageSink& messages = stderr_sink());

// The value the three orthographic index headers carry for the dictionary's input language.
std::uint32_t index_language_value(std::string_view in_language);

}  // namespace flintmoor::mobi
