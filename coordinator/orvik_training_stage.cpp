// Placeholder until the training stage and one-shot modes land.
#include "orvik_coordinator.h"

void orvik_training_stage(struct coordinator *, coordinator_options *, orvik_loop_state *)
{
}

void orvik_rx_update(struct coordinator *, orvik_loop_state *)
{
}

int orvik_run_command_line_mode(struct coordinator *, coordinator_options *, orvik_loop_state *, int, char **)
{
    return 0;
}

void orvik_mp_measure(struct coordinator *, int)
{
}
