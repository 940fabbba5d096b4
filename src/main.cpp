#include "core/std_string.h"

// The start and stop sequences of the daemon are built on the core; until they land the
// program only exists so that the build produces the executable.
int main() { return 0; }
