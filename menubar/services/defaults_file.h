// The menu-bar app's user defaults: the programs' defaults file
// (program/defaults_file.h) at its default path.
#pragma once

#include "program/defaults_file.h"

namespace qs::menubar {

using DefaultsFile = program::DefaultsFile;

}  // namespace qs::menubar
