// The head of an HTTP answer: its status, version and header fields, and
// the reader that assembles it from the lines libcurl hands over.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace discord::rest {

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

// Assembles the final head of an answer from its lines, as curl passes them
// to a header callback: a status line ("HTTP/1.1 404 Not Found", "HTTP/2
// 200"), header lines, a blank line. Interim answers (1xx) are read and
// forgotten; an obsolete folded line continues the field before it; a
// status line whose code is not three digits, and the lines after it until
// the next status line, are ignored. Lines after the final head (trailers)
// are ignored too.
class HeadReader {
 public:
  // Takes one line, with or without its CR LF. True when this line
  // completed the final head.
  bool Feed(std::string_view line);
  bool done() const { return done_; }
  // The head; whole once done().
  ResponseHead& head() { return head_; }

 private:
  ResponseHead head_;
  std::string phrase_;  // the server's reason phrase
  bool in_head_ = false;  // a status line has been seen, no blank line yet
  bool done_ = false;
};

}  // namespace discord::rest
