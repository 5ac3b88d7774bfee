#include "net/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <climits>
#include <mutex>

#include "platform/ip_literal.h"
#include "platform/tls_trust.h"

namespace net {
namespace {

// The client's threads (gateway reader, heartbeat sender, handlers) live
// until the process ends and may be inside OpenSSL at that moment; OpenSSL's
// own clean-up at exit would free its locks under them. Skip it: the
// process gives everything back to the system anyway. This runs before
// main, so it is OpenSSL's first initialisation.
[[maybe_unused]] const bool kOpenSslWithoutExitCleanup = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

using platform::Socket;

std::string OpenSslReason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(e);
  return reason != nullptr ? reason : "error " + std::to_string(e);
}

class TlsStream final : public Stream {
 public:
  TlsStream(std::unique_ptr<Socket> sock) : sock_(std::move(sock)) {}
  ~TlsStream() override {
    if (ssl_ != nullptr) SSL_free(ssl_);  // also frees the BIO
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }

  base::Status Handshake(const std::string& server_name, platform::Deadline deadline);
  base::Result<size_t> Read(char* buf, size_t n, platform::Deadline deadline) override;
  base::Status Write(std::string_view bytes, platform::Deadline deadline) override;
  void CloseNow() override { sock_->Interrupt(); }

 private:
  // The BIO that moves OpenSSL's bytes through the non-blocking socket.
  static BIO_METHOD* Method();
  static int BioRead(BIO* bio, char* buf, int n);
  static int BioWrite(BIO* bio, const char* buf, int n);
  static long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

  // What the last OpenSSL call asks for: done, wait for a direction, or fail.
  struct Step {
    int result;
    int error;  // SSL_get_error
    std::string text;
  };
  template <class Call>
  Step Run(Call call);
  base::Status WaitFor(int ssl_error, platform::Deadline deadline);

  std::unique_ptr<Socket> sock_;
  SSL_CTX* ctx_ = nullptr;
  std::mutex ssl_mu_;       // guards every use of ssl_ and io_error_
  SSL* ssl_ = nullptr;
  std::string io_error_;    // the socket error behind the last failed call
  std::mutex write_mu_;     // one writer at a time, so records never mix
};

BIO_METHOD* TlsStream::Method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "replybot socket");
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, [](BIO* b) { BIO_set_init(b, 1); return 1; });
    return m;
  }();
  return method;
}

int TlsStream::BioRead(BIO* bio, char* buf, int n) {
  auto* self = static_cast<TlsStream*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  auto r = self->sock_->ReceiveSome(buf, static_cast<size_t>(n));
  if (!r.ok()) {
    self->io_error_ = r.error().text();
    return -1;
  }
  if (*r == Socket::kWouldBlock) {
    BIO_set_retry_read(bio);
    return -1;
  }
  return static_cast<int>(*r);
}

// OpenSSL never touches the descriptor itself: its bytes go out through the
// socket's SendSome, which cannot raise SIGPIPE.
int TlsStream::BioWrite(BIO* bio, const char* buf, int n) {
  auto* self = static_cast<TlsStream*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  auto r = self->sock_->SendSome(buf, static_cast<size_t>(n));
  if (!r.ok()) {
    self->io_error_ = r.error().text();
    return -1;
  }
  if (*r == Socket::kWouldBlock) {
    BIO_set_retry_write(bio);
    return -1;
  }
  return static_cast<int>(*r);
}

template <class Call>
TlsStream::Step TlsStream::Run(Call call) {
  std::lock_guard lock(ssl_mu_);
  ERR_clear_error();
  io_error_.clear();
  Step s{call(), SSL_ERROR_NONE, {}};
  if (s.result > 0) return s;
  s.error = SSL_get_error(ssl_, s.result);
  if (s.error == SSL_ERROR_SYSCALL) {
    s.text = io_error_.empty() ? std::string() : io_error_;
  } else if (s.error == SSL_ERROR_SSL) {
    long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
      s.text = std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify);
      ERR_clear_error();
    } else {
      s.text = "tls: " + OpenSslReason();
    }
  }
  return s;
}

base::Status TlsStream::WaitFor(int ssl_error, platform::Deadline deadline) {
  return sock_->Wait(ssl_error == SSL_ERROR_WANT_WRITE ? Socket::Direction::kWrite : Socket::Direction::kRead,
                     deadline);
}

base::Status TlsStream::Handshake(const std::string& server_name, platform::Deadline deadline) {
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (ctx_ == nullptr) return base::Error("tls: " + OpenSslReason());
  if (auto st = platform::LoadTrustedRoots(ctx_); !st.ok()) return st;
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  // A peer that drops the connection without close_notify is an ordinary
  // end of stream here; the WebSocket layer reports it as such.
  SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

  ssl_ = SSL_new(ctx_);
  if (ssl_ == nullptr) return base::Error("tls: " + OpenSslReason());
  BIO* bio = BIO_new(Method());
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  if (platform::ParseIpLiteral(server_name).has_value()) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), server_name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, server_name.c_str());
    SSL_set1_host(ssl_, server_name.c_str());
  }
  for (;;) {
    Step s = Run([&] { return SSL_connect(ssl_); });
    if (s.result == 1) return base::OkStatus();
    if (s.error == SSL_ERROR_WANT_READ || s.error == SSL_ERROR_WANT_WRITE) {
      if (auto st = WaitFor(s.error, deadline); !st.ok()) return st;
      continue;
    }
    if (s.text.empty()) s.text = "tls: handshake failed: unexpected EOF";
    return base::Error(s.text);
  }
}

base::Result<size_t> TlsStream::Read(char* buf, size_t n, platform::Deadline deadline) {
  int len = n > INT_MAX ? INT_MAX : static_cast<int>(n);
  for (;;) {
    Step s = Run([&] { return SSL_read(ssl_, buf, len); });
    if (s.result > 0) return static_cast<size_t>(s.result);
    switch (s.error) {
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        if (auto st = WaitFor(s.error, deadline); !st.ok()) return st.error();
        continue;
      case SSL_ERROR_ZERO_RETURN:
        return size_t{0};
      case SSL_ERROR_SYSCALL:
        if (s.text.empty()) return size_t{0};  // the socket reached its end
        return base::Error(s.text);
      default:
        return base::Error(s.text.empty() ? "tls: read failed" : s.text);
    }
  }
}

base::Status TlsStream::Write(std::string_view bytes, platform::Deadline deadline) {
  std::lock_guard lock(write_mu_);
  while (!bytes.empty()) {
    int len = bytes.size() > INT_MAX ? INT_MAX : static_cast<int>(bytes.size());
    Step s = Run([&] { return SSL_write(ssl_, bytes.data(), len); });
    if (s.result > 0) {
      bytes.remove_prefix(static_cast<size_t>(s.result));
      continue;
    }
    if (s.error == SSL_ERROR_WANT_READ || s.error == SSL_ERROR_WANT_WRITE) {
      if (auto st = WaitFor(s.error, deadline); !st.ok()) return st;
      continue;
    }
    return base::Error(s.text.empty() ? "tls: write failed" : s.text);
  }
  return base::OkStatus();
}

}  // namespace

base::Result<std::unique_ptr<Stream>> StartTls(std::unique_ptr<platform::Socket> sock, const std::string& server_name,
                                               platform::Deadline deadline) {
  auto stream = std::make_unique<TlsStream>(std::move(sock));
  if (auto st = stream->Handshake(server_name, deadline); !st.ok()) return st.error();
  return std::unique_ptr<Stream>(std::move(stream));
}

}  // namespace net
