/*
 * Program entry point: passes the command-line arguments to pakvert_main and returns its result as
 * the exit status.
 */
#include "pakvert.h"

int main(int argc, char **argv) { return pakvert_main(argc, argv); }
