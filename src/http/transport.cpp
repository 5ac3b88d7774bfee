/*
 * Blocks the caller until the done callback given to Start delivers the request's outcome.
 */
#include "http/transport.h"

#include <utility>

#include "base/await.h"

namespace http {

base::Result<Response> Transport::Do(const Request& req, HeadHandler on_head) {
  return base::Await<base::Result<Response>>([&](auto done) { Start(req, std::move(on_head), std::move(done)); });
}

}  // namespace http
