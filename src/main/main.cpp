/*
 * Hands the command line to run_program, which ends the process itself.
 */
#include "main/driver.h"

int main(int argc, char** argv) { run_program(argc, argv); }
