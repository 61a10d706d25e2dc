/*
 * Hands the command line to orvik_slave_main and returns its exit status.
 */
#include "orvik_slave.h"

int main(int argc, char **argv)
{
    return orvik_slave_main(argc, argv);
}
