// What the HTTPS client exchanges: a request, and the head and body of its
// answer with its status, version and header fields.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct Header {
  std::string name;
  std::string value;
};

// Header fields of an answer in arrival order.
class Headers {
 public:
  void Add(std::string name, std::string value) { fields_.push_back({std::move(name), std::move(value)}); }
  // The value of the first field with that name (ASCII case ignored), or "".
  std::string_view Get(std::string_view name) const;
  const std::vector<Header>& fields() const { return fields_; }
  std::vector<Header>& fields() { return fields_; }

 private:
  std::vector<Header> fields_;
};

// The standard reason phrase of a status code ("Not Found"), or "" for
// codes without one.
std::string_view ReasonPhrase(int code);
// "404 Not Found": the code and its standard phrase, whatever the server
// wrote (HTTP/2 carries no phrase at all). For a code without a standard
// phrase the server's own phrase is used, if any.
std::string StatusText(int code, std::string_view server_phrase = {});

struct ResponseHead {
  int status = 0;
  std::string status_text;  // StatusText(status, phrase)
  std::string version;      // "HTTP/1.1", "HTTP/2"
  Headers headers;
};

struct Request {
  std::string method;                    // "GET", "POST", ...
  std::string url;                       // absolute http:// or https:// URL
  std::vector<Header> headers;           // sent as given, beside Host, Content-Length, Accept-Encoding
  std::optional<std::string_view> body;  // bytes, copied when the request starts
};

struct Response {
  ResponseHead head;
  std::string body;  // unpacked when it came gzip-compressed
};

}  // namespace http
