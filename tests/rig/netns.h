// Private network namespaces for tests, so that tests binding the fixed
// ports never collide and never leave loopback.
#pragma once

// Moves the calling process into a new network namespace with `lo` up.
// Call before any thread exists. Returns 0, or -1 (needs root).
int orvik_test_enter_private_netns();

// Brings interface `name` up in the current namespace. Returns 0 or -1.
int orvik_test_link_up(const char *name);
