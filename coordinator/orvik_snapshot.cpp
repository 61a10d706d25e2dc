// Placeholder until the status snapshot lands.
#include "orvik_coordinator.h"

void orvik_snapshot_info(struct coordinator *, coordinator_options *)
{
}
