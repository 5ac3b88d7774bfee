// What the TLS session of the connection a curl transfer is on tells, read
// from OpenSSL through curl's handle. For the HTTPS client's books on its
// connections (connection_book.h), which know nothing of curl. Both read
// false when the transfer has no TLS session on OpenSSL.
#pragma once

#include <curl/curl.h>

namespace discord::rest {

// Whether TLS agreed on HTTP/2 (ALPN "h2").
bool NegotiatedHttp2(CURL* curl);

// Whether the server has ended the connection: close_notify, or the end of
// the TCP stream, already read or waiting. Only for a connection no
// transfer is using, since it may read pending records into OpenSSL's
// buffer (where curl finds them).
bool PeerHasClosed(CURL* curl);

}  // namespace discord::rest
