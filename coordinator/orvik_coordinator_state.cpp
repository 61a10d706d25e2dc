#include "orvik_coordinator_state.h"

// Zero-filled at start, so `sock` reads 0 until the main loop marks it -1
// ("no socket") before anything can fail: descriptor 0 is not ours to close.
struct coordinator coordinator_obj;
struct coordinator *coordinator = &coordinator_obj;

char command[ORVIK_COMMAND_LEN];
