/*
 * Passes the process's arguments to relauncher_main and returns its exit status.
 */
#include "relauncher.h"

int main(int argc, char** argv) { return zembrit::relauncher::relauncher_main(argc, argv); }
