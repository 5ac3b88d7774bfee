// Which proxy, if any, a connection to a target takes, decided from the
// environment the way HTTP clients conventionally do:
//   - "https"/"wss" targets use HTTPS_PROXY, else https_proxy;
//     "http"/"ws" targets use HTTP_PROXY, else http_proxy;
//   - NO_PROXY, else no_proxy, lists hosts reached directly: "*" for all,
//     comma-separated entries of a host name (matching it and its
//     sub-domains; a leading "." or "*." matches sub-domains only), an IP
//     address or a CIDR block, each optionally with ":port".
// A proxy value without a scheme is taken as "http://" + value.
// Both the REST client and the gateway dial use this one implementation.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "net/url.h"

namespace net {

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
std::optional<std::string> GetEnv(const char* name);

// Returns the proxy address for a connection to target, or nullopt to go
// directly. Fails when the variable's value is not a usable address.
base::Result<std::optional<Url>> ProxyFor(const Url& target, const EnvLookup& env = GetEnv);

}  // namespace net
