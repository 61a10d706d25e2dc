// The slave daemon's entry point.
#pragma once

// main of orvik_slave; returns the exit status.
int orvik_slave_main(int argc, char **argv);
