/*
 * Hands the raw arguments to main_entry and returns its exit status.
 */
#include "cli/entry.hpp"

int main(int argc, char** argv) { return crv::cli::main_entry(argc, argv); }
