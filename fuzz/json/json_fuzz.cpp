// Feeds arbitrary bytes to the scanner (whole and streamed in small pieces)
// and to the typed decoder; the two scanners must agree, and nothing may
// crash, hang or run out of stack.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "json/decode.h"
#include "json/scanner.h"

namespace fuzzrec {
struct Item {
  std::string id;
  int64_t n = 0;
  double f = 0;
  bool b = false;
  std::vector<std::string> list;
  std::optional<std::string> opt;
};
}  // namespace fuzzrec

template <>
struct json::Record<fuzzrec::Item> {
  static constexpr std::string_view kName = "Item", kPackage = "fuzz";
  static constexpr json::Member kMembers[] = {
      json::Field<&fuzzrec::Item::id>("id"),     json::Field<&fuzzrec::Item::n>("n"),
      json::Field<&fuzzrec::Item::f>("f"),       json::Field<&fuzzrec::Item::b>("b"),
      json::Field<&fuzzrec::Item::list>("list"), json::Field<&fuzzrec::Item::opt>("opt"),
  };
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  base::Status whole = json::Validate(in);
  base::Result<size_t> first = json::FirstValueLength(in);

  size_t pos = 0;
  base::Result<std::string> streamed = json::ReadFirstValue([&](char* buf, size_t n) -> base::Result<size_t> {
    size_t k = std::min<size_t>({n, 3, in.size() - pos});
    std::copy_n(in.data() + pos, k, buf);
    pos += k;
    return k;
  });
  // Piecewise and whole scans must agree on the first value.
  if (first.ok() != streamed.ok()) std::abort();
  if (first.ok() && *first != streamed->size()) std::abort();
  if (!first.ok() && first.error().text() != streamed.error().text()) std::abort();
  // A fully valid buffer is also a valid first value.
  if (whole.ok() && !first.ok()) std::abort();

  if (first.ok()) {
    std::string_view value = in.substr(0, *first);
    std::vector<fuzzrec::Item> items;
    (void)json::DecodeValid(value, items);
    fuzzrec::Item item;
    base::Status plain = json::DecodeValid(value, item);
    json::RawValue raw;
    (void)json::DecodeValid(value, raw);

    // With the spans the scan recorded (whole, and streamed in pieces, which
    // must agree), decoding jumps over what it skips: the same outcome.
    std::vector<json::Span> spans, streamed_spans;
    if (!json::FirstValueLength(in, &spans).ok()) std::abort();
    pos = 0;
    std::string again;
    if (!json::ReadFirstValueInto(
             [&](char* buf, size_t n) -> base::Result<size_t> {
               size_t k = std::min<size_t>({n, 3, in.size() - pos});
               std::copy_n(in.data() + pos, k, buf);
               pos += k;
               return k;
             },
             again, &streamed_spans)
             .ok()) {
      std::abort();
    }
    if (spans.size() != streamed_spans.size()) std::abort();
    for (size_t i = 0; i < spans.size(); ++i) {
      if (spans[i].begin != streamed_spans[i].begin || spans[i].end != streamed_spans[i].end) std::abort();
    }
    fuzzrec::Item jumped;
    base::Status with_spans = json::DecodeValid(value, jumped, &spans);
    if (plain.ok() != with_spans.ok() || plain.text() != with_spans.text()) std::abort();
    if (jumped.id != item.id || jumped.n != item.n || jumped.b != item.b || jumped.list != item.list ||
        jumped.opt != item.opt) {
      std::abort();
    }
    json::RawValue raw_jumped;
    (void)json::DecodeValid(value, raw_jumped, &spans);
    if (raw_jumped.bytes != raw.bytes) std::abort();
  }
  return 0;
}
