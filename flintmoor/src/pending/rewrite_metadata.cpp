// Placeholder until the real entry lands; delete this file in the commit that defines it.
#include "commands.hpp"

int flintmoor::commands::run_rewrite_metadata_command(const cli::RewriteMetadata&) { return not_built_yet("rewrite-metadata"); }
