/*
 * Passes the command line on and returns the program's exit status.
 */
#include "TomeryQuickLook/PreviewProgram.hpp"

int main(int argc, char** argv) { return tomery::quicklook::runPreviewProgram(argc, argv); }
