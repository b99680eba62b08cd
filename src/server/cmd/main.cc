/*
 * Hands the command line to Execute and exits with its status.
 */
#include "server/cmd/root.h"

int main(int argc, char** argv) { return corvane::cmd::Execute(argc, argv); }
