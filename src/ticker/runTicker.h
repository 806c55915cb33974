#pragma once

// The push worker's ping ticker.

#include <memory>

#include "rendezvous/signal.h"

namespace ticker {

// A ticker firing every pingInterval seconds from the calling loop's timer wheel, the first time
// one interval from now; it keeps at most one pending tick. Stop it when its worker ends, on the
// same loop.
std::shared_ptr<rendezvous::Ticker> RunTicker();

}  // namespace ticker
