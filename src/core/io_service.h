#pragma once

#include <boost/asio/io_context.hpp>

// The one I/O service of the process: every listener, session, timer and strand is created on it,
// and the daemon's worker threads all run it. Built on first use, it lives until the process ends.
boost::asio::io_context& g_io_service();
