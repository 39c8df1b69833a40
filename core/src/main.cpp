/*
 * Starts the process with default run options; run never returns.
 */
#include "lib.hpp"

int main() { quorvel::run(); }
