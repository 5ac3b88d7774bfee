/*
 * Words a failed lookup, taking the resolver's own text only when the name is not simply unknown.
 */
#include "platform/lookup_error.h"

#include "platform/socket_primitives.h"

namespace platform {

std::string LookupErrorText(const std::string& host, int code, int system_error) {
  const std::string reason = sys::IsNoSuchHost(code) ? "no such host" : sys::ResolverErrorText(code, system_error);
  return "lookup " + host + ": " + reason;
}

}  // namespace platform
