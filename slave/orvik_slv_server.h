// The command server on TCP port 12458.
#pragma once

// Serves commands; returns -1 when it could not be set up or stopped on a
// read error (the caller reopens it a second later).
int orvik_serve_commands_forever();
