// One request inside the HTTPS transport, from its start to its outcome:
// what is to be sent, where it stands, and its answer as it arrives (the
// head handed to the caller's HeadHandler, the body gathered and unpacked
// within its limit).
//
// Threads: made by the starting thread, then the transport's I/O thread's
// alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/gzip.h"
#include "http/message.h"
#include "http/transport.h"

namespace http {

class Conn;
struct Place;

using Clock = std::chrono::steady_clock;

struct Exchange {
  // Set when it starts, constant afterwards.
  uint64_t id = 0;
  std::string op;         // "Post \"<url>\": ", the start of every error text
  std::string method;
  std::string scheme;     // "https" or "http"
  std::string authority;  // host[:port] as the URL has it: Host, :authority
  std::string target;     // path and query
  std::vector<Header> fields;
  std::optional<std::string> body;
  HeadHandler on_head;
  Transport::Done done;
  Clock::time_point deadline;
  size_t max_body = 0;
  std::string place_key;

  // Where it stands (the I/O thread's).
  Place* place = nullptr;
  Conn* conn = nullptr;  // the connection it has been given to, if any
  bool queued = false;   // waiting in its place's queue
  std::list<Exchange*>::iterator in_queue;
  std::multimap<Clock::time_point, Exchange*>::iterator timer;

  // Its answer.
  bool head_seen = false;  // on_head has been called (or would have been)
  bool declined = false;   // on_head asked for no body
  ResponseHead head;
  std::string body_in;
  std::unique_ptr<GzipDecoder> gzip;  // when the answer came gzip-compressed

  // Takes the final head and hands it to on_head. False when the caller
  // wants no body.
  bool TakeHead(ResponseHead h);
  // Takes a piece of the body: unpacked when gzip-compressed, refused past
  // max_body ("http: response body larger than <n> bytes").
  base::Status TakeBody(std::string_view bytes);
  // The answer, once the body has ended.
  base::Result<Response> Finish();
};

}  // namespace http
