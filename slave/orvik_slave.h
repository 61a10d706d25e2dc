// The slave daemon's start-up: command line, signals and the services it
// starts (discovery responder, command server).
#pragma once

// Sets reception and default transmission to the pattern in `text`.
void orvik_manual_mode(const char *text);

void orvik_sigpipe_handler(int signal_number);
void orvik_signal_handler(int signal_number);

// main of orvik_slave; returns the exit status.
int orvik_slave_main(int argc, char **argv);
