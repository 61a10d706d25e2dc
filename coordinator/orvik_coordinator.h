// main of orvik_coordinator: start-up, the one-second cycle whose pass runs
// the modules' steps in order, and the exit.
#pragma once

void master_init();
// main of orvik_coordinator; returns the exit status.
int orvik_coordinator_main(int argc, char **argv);
