// Placeholder until the real entry lands; delete this file in the commit that defines it.
#include "commands.hpp"

int flintmoor::commands::run_epub3_command(const cli::Epub3&) { return not_built_yet("epub3"); }
