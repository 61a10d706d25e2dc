// Placeholder until the training scheduler lands.
#include "orvik_coordinator.h"

void (*orvik_read_local_time)(char *buffer) = print_systime;

int orvik_check_training_time(int32_t *, int32_t *, coordinator_options *, int32_t *)
{
    return -1;
}
