/*
 * Builds one Response from the head and body pieces a connection delivers: TakeHead must come
 * first, since it settles whether a body is wanted and whether TakeBody unpacks it, and Finish
 * moves the parts out, so it is to be called once.
 */
#include "http/exchange.h"

#include "text/ascii.h"

namespace http {

bool Exchange::TakeHead(ResponseHead h) {
  head = std::move(h);
  head_seen = true;
  declined = on_head && !on_head(head);
  if (!declined && text::EqualsIgnoreAsciiCase(text::TrimAsciiSpace(head.headers.Get("Content-Encoding")), "gzip")) {
    gzip = std::make_unique<GzipDecoder>(max_body);
  }
  return !declined;
}

base::Status Exchange::TakeBody(std::string_view bytes) {
  if (declined) return base::OkStatus();
  if (gzip != nullptr) return gzip->Append(bytes, body_in);
  // A body of exactly max_body bytes passes; nothing of a refused piece is kept.
  if (body_in.size() + bytes.size() > max_body) {
    return base::Error("http: response body larger than " + std::to_string(max_body) + " bytes");
  }
  body_in.append(bytes);
  return base::OkStatus();
}

base::Result<Response> Exchange::Finish() {
  if (declined) return Response{std::move(head), {}};
  if (gzip != nullptr) {
    if (base::Status st = gzip->Finish(); !st.ok()) return st.error();
  }
  return Response{std::move(head), std::move(body_in)};
}

}  // namespace http
