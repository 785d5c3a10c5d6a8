/*
 * Hands the arguments to Execute; if that returns, main yields 0.
 */
#include "commands/root.h"

int main(int argc, char** argv) { vorn::Execute(argc, argv); }
