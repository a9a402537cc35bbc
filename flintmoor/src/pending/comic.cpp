// Placeholder until the real entry lands; delete this file in the commit that defines it.
#include "commands.hpp"

int flintmoor::commands::run_comic_command(const cli::Comic&) { return not_built_yet("comic"); }
