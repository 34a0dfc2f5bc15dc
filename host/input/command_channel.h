// The input thread's command channel: the thread channel of base/, named
// where the input thread's users look for it.
#pragma once

#include "base/thread_channel.h"

namespace qs::host::input {
using qs::CommandReceiver;
using qs::CommandSender;
using qs::make_command_channel;
using qs::SendResult;
}  // namespace qs::host::input
