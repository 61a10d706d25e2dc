/*
 * Hands the command line to orvik_coordinator_main and returns its result.
 */
#include "orvik_coordinator.h"

int main(int argc, char **argv)
{
    return orvik_coordinator_main(argc, argv);
}
