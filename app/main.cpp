/*
 * Passes the command line to brindle::run, supplying no service configuration itself.
 */
#include "shell/run.h"

int main(int argc, char** argv) { brindle::run(argc, argv); }
