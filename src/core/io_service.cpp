#include "core/io_service.h"

namespace {

// Up to 256 worker threads run the service.
constexpr int kConcurrencyHint = 256;

}  // namespace

boost::asio::io_context& g_io_service() {
    // Never destroyed: handlers may still be queued when static destructors run.
    static auto* service = new boost::asio::io_context(kConcurrencyHint);
    return *service;
}
