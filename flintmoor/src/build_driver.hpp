#pragma once
// The build path shared by the `build` subcommand and the legacy argument form: fonts, extraction,
// pre-flight validation, the MOBI/KF8 build, the readback check and the status lines.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "build_options.hpp"
#include "cli/cli.hpp"
#include "epub/fonts.hpp"
#include "mobi/mobi_check.hpp"
#include "epub/opf.hpp"
#include "profile.hpp"

namespace flintmoor::build {

// Guideline version named in the pre-flight header.
inline constexpr const char* kGuidelineVersion = "2026.2";

// Everything a build run is given: the files, what the driver itself does, and the writer's options.
struct BuildInputs {
    std::filesystem::path input;
    std::filesystem::path output;
    BuildOptions options;
    bool embed_source = true;
    bool skip_validation = false;
    std::vector<std::filesystem::path> embed_fonts;
    std::optional<std::string> font_family;
};

// One pre-flight finding: severity 4 error, 3 warning, 2 info (others are printed, not counted), and
// the line it displays as.
struct PreflightFinding {
    int severity = 2;
    std::string line;
};

struct PreflightOutcome {
    bool abort = false;
    std::size_t errors = 0;
};

// The .epub embedded as the book's source: its size known up front, its bytes read only when written.
class EpubSource {
public:
    EpubSource(std::filesystem::path path, std::size_t size) : path_(std::move(path)), size_(size) {}
    std::size_t size() const { return size_; }
    std::expected<std::string, std::string> read() const;

private:
    std::filesystem::path path_;
    std::size_t size_ = 0;
};

// What the writer is handed.
struct BuildRequest {
    const profile::OpenedBook& book;
    const std::filesystem::path& output;  // a temporary file beside inputs.output, moved there after the readback
    const BuildInputs& inputs;
    const std::optional<EpubSource>& epub_source;
    const std::optional<std::vector<fonts::FontFace>>& fonts;
    std::function<void()> inputs_read = {};  // the writer calls it once the book's files are read
};

// The stages the driver calls; tests script them.
struct Services {
    std::function<std::vector<PreflightFinding>(const profile::OpenedBook&)> run_checks;
    std::function<std::expected<void, std::string>(const BuildRequest&)> build_mobi;
    std::function<std::expected<mobi_check::ReadbackReport, std::string>(const std::filesystem::path&,
                                                                        const mobi_check::ReadbackOptions&)>
        self_check;
    std::function<std::expected<void, std::string>(const std::filesystem::path&, const mobi_check::ReadbackReport&)>
        report_readback;
};

// The real stages.
Services default_services();

// The pre-flight validation of an opened book.
PreflightOutcome run_preflight(const profile::OpenedBook& book, bool skip, const Services& services, std::ostream& out,
                               std::ostream& err);

// An input unpacked and parsed once for the whole build: the EPUB's extraction folder (removed with this) and
// the line the extraction logs, printed when the build reaches that step; then the opened book.
struct OpenedInput {
    opf::ExtractedEpub extracted;
    std::string extraction_log;
    std::optional<std::string> extraction_error;  // the EPUB could not be unpacked; no book then
    std::filesystem::path opf_path;
    std::filesystem::path root_dir;
    std::expected<profile::OpenedBook, std::string> book = std::unexpected(std::string());
};
OpenedInput open_input(const std::filesystem::path& input);

// One build run; returns the exit status (0 after the success line, 1 on every failure). Opens the input itself
// unless given it opened.
int run_build(const BuildInputs& inputs, const Services& services, std::ostream& out, std::ostream& err,
              OpenedInput* opened = nullptr);

// The `build` subcommand: format, output path and notes, then run_build.
int run_build_subcommand(const cli::Build& args, const Services& services, std::ostream& out, std::ostream& err);

// The inputs of a legacy-form build (dual MOBI7+KF8, defaults of `build` otherwise).
BuildInputs legacy_inputs(const cli::Legacy& legacy);

}  // namespace flintmoor::build
