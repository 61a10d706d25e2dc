#include "orvik_coordinator.h"

int orvik_coordinator_main(int, char **)
{
    return 0;
}
