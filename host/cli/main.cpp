// The quillstone-host program.
#include "host/cli/entry.h"

int main() { return qs::main::main(); }
