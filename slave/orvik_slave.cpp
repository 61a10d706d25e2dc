#include "orvik_slave.h"

int orvik_slave_main(int, char **)
{
    return 0;
}
