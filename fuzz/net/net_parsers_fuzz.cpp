// Arbitrary bytes as an HTTP response head (where the head ends, then the
// head itself) and as a URL (then the proxy choice for it, with the input's
// tail as HTTPS_PROXY): nothing may crash, hang or grow without bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_head.h"
#include "net/proxy_env.h"
#include "net/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::optional<size_t> end = net::FindHeadEnd(bytes);
  if (end && *end > bytes.size()) std::abort();
  (void)net::ParseResponseHead(end ? bytes.substr(0, *end) : bytes);

  const size_t cut = bytes.find('\n');
  std::string_view target = bytes.substr(0, cut);
  std::string proxy(cut == std::string_view::npos ? std::string_view() : bytes.substr(cut + 1));
  base::Result<net::Url> url = net::ParseUrl(target);
  if (url.ok()) {
    (void)net::ProxyFor(*url, [&](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "HTTPS_PROXY" || std::string_view(name) == "https_proxy") return proxy;
      return std::nullopt;
    });
  }
  return 0;
}
