/*
 * Passes the process's own argument vector, uncopied, to the CLI; its result becomes the exit
 * status.
 */
#include "internal/cli/entry.h"

int main(int argc, char** argv) { return talvorn::cli::Main(argc, argv); }
