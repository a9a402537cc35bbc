// Placeholder until the real entry lands; delete this file in the commit that defines it.
#include "commands.hpp"

int flintmoor::commands::run_thumbnail_command(const cli::Thumbnail&) { return not_built_yet("thumbnail"); }
