#include "host/cli/once.h"

