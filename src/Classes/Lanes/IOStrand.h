#pragma once
// The other form of serial work, beside the pool lanes (PoolLane.h): a strand
// of the program's one I/O reactor (Classes/Net/IOReactor.h). Every socket has
// one; its handlers (reads, writes, time-outs) never run at the same time, run
// in the order they were posted, and never block: what may block is posted to
// a lane of the worker pool (a TEventLane for a link's events).

#include "Classes/Net/IOReactor.h"

#include <boost/asio/strand.hpp>

using TIOStrand = boost::asio::strand<boost::asio::io_context::executor_type>;

// A new strand of the shared reactor.
inline TIOStrand NewIOStrand()
{
  return boost::asio::make_strand(TIOReactor::Shared().Context());
}
