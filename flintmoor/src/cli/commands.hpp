#pragma once
// One entry per subcommand (and the legacy form). `main` parses the command line and calls exactly one
// of these; the returned value is the exit status. An entry may also end the process itself.
//
// Each entry is defined in the file of the area that carries it out. Until then its placeholder in
// pending/ prints that the command is not built yet and returns 1.
#include "cli/cli.hpp"

namespace flintmoor::commands {

int run_build_command(const cli::Build& args);
int run_legacy_command(const cli::Legacy& args);
int run_comic_command(const cli::Comic& args);
int run_validate_command(const cli::Validate& args);
int run_repair_command(const cli::Repair& args);
int run_rewrite_metadata_command(const cli::RewriteMetadata& args);
int run_stardict_command(const cli::Stardict& args);
int run_epub2_command(const cli::Epub2& args);
int run_epub3_command(const cli::Epub3& args);
int run_thumbnail_command(const cli::Thumbnail& args);
int run_dump_command(const cli::Dump& args);
int run_lookup_command(const cli::Lookup& args);

// Placeholder body: "Error: the '<name>' command is not built yet" on standard error, status 1.
int not_built_yet(const char* name);

}  // namespace flintmoor::commands
