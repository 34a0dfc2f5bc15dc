// What a send that does not wait did, for every channel kind (the async
// `Channel` and the threads' `ThreadChannel`).
#pragma once

namespace qs {

enum class SendResult { Sent, Full, Closed };

}  // namespace qs
