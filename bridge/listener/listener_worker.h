#pragma once
// ListenerWorker: one I/O thread of the listener with its own io_context and the deadlines of
// the connections it serves.
//
// Threads: `thread` alone runs `io` and uses `deadlines`. Owned by the ListenerEngine, which
// starts and joins the thread.

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "bridge/listener/deadline_list.h"

namespace listener {

struct ListenerWorker {
  ListenerWorker() : io(1), work(boost::asio::make_work_guard(io)), deadlines(io) {}

  boost::asio::io_context io;  // run by `thread` alone
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  DeadlineList deadlines;  // used on `thread` only
  std::thread thread;
};

}  // namespace listener
