#pragma once

// The push worker's ping ticker.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "rendezvous/signal.h"

namespace ticker {

// A ticker firing every pingInterval seconds on the executor, the first time one interval from
// now; it keeps at most one pending tick. Stop it when its worker ends.
std::shared_ptr<rendezvous::Ticker> RunTicker(const boost::asio::any_io_executor& executor);

}  // namespace ticker
