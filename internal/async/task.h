#pragma once
// The coroutine type of handlers and of everything they await, on its own:
// a header that only declares coroutines (a domain's handlers) needs this
// and none of the machinery that async.h brings in to run them.
#include <boost/asio/awaitable.hpp>

namespace quorvel::async {

template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace quorvel::async
