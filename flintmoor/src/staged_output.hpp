#pragma once
// Output files that appear only when a command succeeds: the writer writes a temporary file beside the
// final path, and the command moves it into place after its checks pass. A failed command leaves
// nothing at the output path (and whatever was there before stays).
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace flintmoor {

class StagedOutput {
public:
    // Claims a fresh temporary name (".<random>.<file name>", keeping the extension) in the final path's folder.
    static std::expected<StagedOutput, std::string> create(const std::filesystem::path& final_path);

    StagedOutput(StagedOutput&& other) noexcept;
    StagedOutput& operator=(StagedOutput&& other) noexcept;
    StagedOutput(const StagedOutput&) = delete;
    StagedOutput& operator=(const StagedOutput&) = delete;
    // Removes the temporary file unless it was committed.
    ~StagedOutput();

    // Where the writer writes.
    const std::filesystem::path& path() const { return temp_; }
    const std::filesystem::path& final_path() const { return final_; }
    // Flushes the temporary file's bytes to disk (once: commit does it when it was not done), from any thread.
    std::expected<void, std::string> flush();
    // Moves the temporary file, flushed, to the final path and flushes the folder, so that the name survives a
    // crash too.
    std::expected<void, std::string> commit();

private:
    StagedOutput(std::filesystem::path final_path, std::filesystem::path temp);
    void discard();

    std::filesystem::path final_;
    std::filesystem::path temp_;
    bool flushed_ = false;
};

// Writes `bytes` as the whole file at `path` through a staged file that is flushed to disk before it moves
// into place: the file is complete, or what was there before stays. Error: "cannot write <path>: <reason>".
std::expected<void, std::string> write_whole_file(const std::filesystem::path& path, std::string_view bytes);
// The same with the bytes given piece by piece: `produce` passes each piece to `put` (false once writing failed)
// and returns false when it could not make them all, which leaves nothing at `path` (the error is then the caller's).
std::expected<void, std::string> write_whole_file(
    const std::filesystem::path& path,
    const std::function<bool(const std::function<bool(std::string_view)>& put)>& produce);
// The writing of write_whole_file into a file that is already a private temporary one (a StagedOutput's path):
// emptied and written where it is. Its owner flushes it and moves it into place, or removes it.
std::expected<void, std::string> write_staged_file(
    const std::filesystem::path& path,
    const std::function<bool(const std::function<bool(std::string_view)>& put)>& produce);

}  // namespace flintmoor
