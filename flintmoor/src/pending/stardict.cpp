// Placeholder until the real entry lands; delete this file in the commit that defines it.
#include "commands.hpp"

int flintmoor::commands::run_stardict_command(const cli::Stardict&) { return not_built_yet("stardict"); }
