// The kernel module files and small helpers shared by the slave modules.
#pragma once

#include <cstdint>
#include <cstdio>

#include "orvik_slv_state.h"

// Module files (under the module directory, normally /proc/orvik).
int orvik_get_mesh_node(char *buffer);
int orvik_get_clients(char *buffer);
int orvik_get_dump(char *buffer);
void orvik_write_to_module(slave_state *state, int action, const char *mac);

// Starts `command` through the shell with its output readable; the stream is
// close-on-exec. nullptr when the shell cannot be started.
FILE *orvik_shell_open(const char *command);
// Runs `command` through the shell and hands every line of its output (read
// in pieces of at most 127 characters, line end included) to `each`, then
// waits for it to end; its exit status is ignored. false when the shell
// cannot be started.
using orvik_line_action = void (*)(const char *line, void *context);
bool orvik_shell_lines(const char *command, orvik_line_action each, void *context);
// Sleeps `ms` milliseconds (restarted after signals).
void orvik_sleep_ms(int ms);
