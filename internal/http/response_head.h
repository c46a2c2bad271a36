#pragma once
// The head of an answer as the transport writes it (internal to
// internal/http): status line and header, framing owned by the transport.
#include <string>
#include <string_view>

#include "internal/http/message.h"

namespace quorvel::http {

// Whether s is one or more decimal digits and nothing else.
bool allDigits(std::string_view s);

// A complete answer of the transport itself, for requests no handler sees;
// the status line keeps the standard reason, the body may add a detail.
std::string plainAnswer(int status, std::string_view text);

bool bodyAllowedFor(int status);

// Whether the handler asked to end the connection with its answer.
bool handlerCloses(const Response& res);

// The Content-Length a handler set, when it is one.
std::string handlerLength(const Response& res);

// The status line and header of an answer. The transport owns framing
// (length, chunking, persistence); header values cannot break out of their
// line. sample, the first bytes of the body, names the Content-Type of an
// answer whose handler named none.
std::string responseHead(const Response& res, int requestVersion, bool keepAlive, std::string_view length,
                         bool chunked, std::string_view sample);

}  // namespace quorvel::http
