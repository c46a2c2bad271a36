#pragma once
// What a domain header needs to declare its handlers, and nothing more: the
// Server, the request and the response, forward-declared, and the coroutine
// type. Every handler has the one shape
//   async::Task<void> handleX(Server& s, Response& w, Request& r);
// and its route row in router.cpp names it by pointer. A refusal leaves a
// handler as a thrown ClientError (respond.h), answered where the row is
// bound, as is any other failure.
#include "internal/async/task.h"

namespace quorvel::http {
struct Request;
struct Response;
}  // namespace quorvel::http

namespace quorvel::api {

class Server;
using http::Request;
using http::Response;

using HandlerFn = async::Task<void> (*)(Server& s, Response& w, Request& r);

}  // namespace quorvel::api
