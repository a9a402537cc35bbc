// Placeholder until the real entry lands; delete this file in the commit that defines it.
#include "commands.hpp"

int flintmoor::commands::run_epub2_command(const cli::Epub2&) { return not_built_yet("epub2"); }
