// The build settings of the ticket issuer; this file alone sees them.
#include "transport/signaling/ticket.h"

namespace qs::signaling {

std::string_view ticket_public_key() { return QS_TICKET_PUBLIC_KEY_TEXT; }
std::string_view ticket_key_context() { return QS_TICKET_KEY_CONTEXT_TEXT; }
bool development_keys() { return QS_DEVELOPMENT_KEYS_ON != 0; }

}  // namespace qs::signaling
