/*
 * Writes the client's upgrade request and decides whether the server's answer accepts it.
 * Conn::Dial gets a key from NewKey, sends it in the text from BuildUpgradeRequest, and passes the
 * same key with the answer's head to CheckUpgradeResponse, which compares the server's digest with
 * AcceptFor. Nothing is stored between calls, so the caller must hold on to the key.
 */
#include "websocket/handshake.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include "net/http_head.h"
#include "text/ascii.h"
#include "text/base64.h"

namespace websocket {
namespace {

// Splits "a; b=1, c" at sep, trimming each piece.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  // Even an empty input yields one (empty) piece, which is why params[0] can be read below without
  // a size check.
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(sep);
    out.push_back(text::TrimBlanks(s.substr(0, at)));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

base::Result<std::string> NewKey() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return base::Error("websocket: no random bytes for the key");
  return text::Base64Encode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

std::string AcceptFor(std::string_view key) {
  // The digest covers the key's Base64 text, not its 16 raw bytes.
  std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return text::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string BuildUpgradeRequest(const net::Url& url, std::string_view key, const Headers& extra) {
  std::string req = "GET " + url.RequestTarget() + " HTTP/1.1\r\n";
  req += "Host: " + url.HostPort() + "\r\n";
  req += "User-Agent: " + std::string(kUserAgent) + "\r\n";
  req += "Upgrade: websocket\r\n";
  req += "Connection: Upgrade\r\n";
  req += "Sec-WebSocket-Key: " + std::string(key) + "\r\n";
  req += "Sec-WebSocket-Version: 13\r\n";
  for (const auto& [name, value] : extra) req += name + ": " + value + "\r\n";
  // The empty line ends the head; without it the server would go on waiting for more fields.
  req += "\r\n";
  return req;
}

base::Result<Upgrade> CheckUpgradeResponse(std::string_view head, std::string_view key) {
  const base::Error bad("websocket: bad handshake");
  auto parsed = net::ParseResponseHead(head);
  if (!parsed.ok() || parsed->status != 101) return bad;
  auto upgrade = parsed->Header("Upgrade");
  auto connection = parsed->Header("Connection");
  auto accept = parsed->Header("Sec-WebSocket-Accept");
  if (!upgrade || !text::EqualsIgnoreAsciiCase(*upgrade, "websocket")) return bad;
  if (!connection || !text::EqualsIgnoreAsciiCase(*connection, "upgrade")) return bad;
  // Compared exactly, since case is significant in Base64.
  if (!accept || *accept != AcceptFor(key)) return bad;

  Upgrade out;
  // Walks all the fields because the extensions header may occur more than once.
  for (const auto& [name, value] : parsed->headers) {
    if (!text::EqualsIgnoreAsciiCase(name, "Sec-WebSocket-Extensions")) continue;
    for (std::string_view ext : Split(value, ',')) {
      auto params = Split(ext, ';');
      if (params[0] != "permessage-deflate") continue;
      bool server_nct = false, client_nct = false;
      for (size_t i = 1; i < params.size(); ++i) {
        if (params[i] == "server_no_context_takeover") server_nct = true;
        if (params[i] == "client_no_context_takeover") client_nct = true;
      }
      // Both flags are required: InflateMessage starts each message with a fresh window, so data
      // referring back to an earlier message could not be unpacked.
      if (!server_nct || !client_nct) return base::Error("websocket: invalid compression negotiation");
      out.compression = true;
    }
  }
  // Without permessage-deflate, compression stays false and the frame reader refuses RSV1.
  return out;
}

}  // namespace websocket
