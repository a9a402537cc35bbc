#pragma once
// The assistant's MCP server for one open library: its instructions, its tools in their fixed order, and two
// operations several tools share. Every tool works only through the `AssistantServices` it is built with.
#include "Assistant/Arguments.hpp"
#include "Assistant/AssistantServices.hpp"
#include "Assistant/MCPServer.hpp"
#include "Assistant/Tool.hpp"
#include "Assistant/ToolFailure.hpp"
#include "Metadata/BookMetadata.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::assistant {

struct TomeryTools {
    static const std::string_view instructions;

    // The server "tomery" of the given version, with the instructions and `tools`.
    static MCPServer server(const AssistantServices& services, std::string version);
    // The tools in the order tools/list gives them: status, schema, query, edit_books, book_action, add_books,
    // review_fix, people_and_devices, settings, library_action, show, destructive_action .
    static std::vector<Tool> tools(const AssistantServices& services);

    // The mounted e-readers the catalog knows, by catalog device id; a later device with the same id replaces an
    // earlier one. Reads nothing when none is mounted; fails with the device store's error.
    static std::expected<std::map<std::int64_t, libraryfs::MountedDevice>, catalog::DatabaseError>
    connectedDeviceRecords(const AssistantServices& services);

    // One book's details with the detail arguments of edit_books applied, in order: title, authors, author_sort,
    // series, series_index, publisher, published, language, summary, isbn, tags, add_tags, remove_tags. The first
    // argument that is refused ends the work.
    static std::expected<metadata::BookMetadata, ToolFailure> detailsEditFromArguments(
        const Arguments& arguments, const metadata::BookMetadata& metadata);
};

}  // namespace tomery::assistant
