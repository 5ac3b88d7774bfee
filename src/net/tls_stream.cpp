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

}  // namespace

class TlsContext {
 public:
  explicit TlsContext(SSL_CTX* ctx) : ctx_(ctx) {}
  ~TlsContext() { SSL_CTX_free(ctx_); }
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  SSL_CTX* get() const { return ctx_; }

 private:
  SSL_CTX* const ctx_;
};

base::Result<std::shared_ptr<TlsContext>> NewTlsContext(const EnvLookup& env) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return base::Error("tls: " + OpenSslReason());
  auto context = std::make_shared<TlsContext>(ctx);
  const std::optional<std::string> file = env("SSL_CERT_FILE");
  const std::optional<std::string> dir = env("SSL_CERT_DIR");
  if (auto st = platform::LoadTrustedRoots(ctx, file ? file->c_str() : nullptr, dir ? dir->c_str() : nullptr);
      !st.ok()) {
    return st.error();
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // A peer that drops the connection without close_notify is an ordinary
  // end of stream here; the WebSocket layer reports it as such.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Read ahead: one system call takes every record that has arrived, not
  // the header and the body of each record one by one; the records a
  // gateway sends one message each then cost no call of their own.
  SSL_CTX_set_read_ahead(ctx, 1);
  return context;
}

namespace {

class TlsStream final : public PolledStream {
 public:
  TlsStream(std::unique_ptr<Socket> sock, std::shared_ptr<TlsContext> context)
      : sock_(std::move(sock)), context_(std::move(context)) {}
  ~TlsStream() override {
    if (ssl_ != nullptr) SSL_free(ssl_);  // also frees the BIO
  }

  base::Status Handshake(const std::string& server_name, platform::Deadline deadline,
                         const std::vector<std::string>& alpn);
  base::Result<size_t> Read(char* buf, size_t n, platform::Deadline deadline) override;
  base::Status Write(std::string_view bytes, platform::Deadline deadline) override;
  void CloseNow() override { sock_->Interrupt(); }
  base::Result<Moved> ReadNow(char* buf, size_t n) override;
  base::Result<Moved> WriteNow(std::string_view bytes) override;
  platform::Socket& socket() override { return *sock_; }
  std::string_view protocol() const override { return protocol_; }
  // Gives the socket back, for a handshake that failed.
  std::unique_ptr<Socket> TakeSocket() { return std::move(sock_); }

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
  const std::shared_ptr<TlsContext> context_;
  std::mutex ssl_mu_;       // guards every use of ssl_ and io_error_
  SSL* ssl_ = nullptr;
  std::string io_error_;    // the socket error behind the last failed call
  // The last read of the socket found it empty, or took less than asked:
  // a blocking read waits for the socket before it asks again, which
  // spares one system call per message that arrives on its own.
  bool drained_ = false;  // guarded by ssl_mu_
  std::mutex write_mu_;     // one writer at a time, so records never mix
  std::string protocol_;    // set by the handshake, constant afterwards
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
    self->drained_ = true;
    BIO_set_retry_read(bio);
    return -1;
  }
  // Fewer bytes than asked for: the socket had no more just now.
  self->drained_ = *r < n;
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

base::Status TlsStream::Handshake(const std::string& server_name, platform::Deadline deadline,
                                  const std::vector<std::string>& alpn) {
  ssl_ = SSL_new(context_->get());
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
  if (!alpn.empty()) {
    // The protocols as the handshake lists them: each name after its length.
    std::string wire;
    for (const std::string& name : alpn) {
      if (name.empty() || name.size() > 255) return base::Error("tls: invalid application protocol name");
      wire += static_cast<char>(name.size());
      wire += name;
    }
    if (SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size())) != 0) {
      return base::Error("tls: " + OpenSslReason());
    }
  }
  for (;;) {
    Step s = Run([&] { return SSL_connect(ssl_); });
    if (s.result == 1) {
      const unsigned char* chosen = nullptr;
      unsigned chosen_len = 0;
      SSL_get0_alpn_selected(ssl_, &chosen, &chosen_len);
      if (chosen != nullptr) protocol_.assign(reinterpret_cast<const char*>(chosen), chosen_len);
      return base::OkStatus();
    }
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
  bool wait_first;
  {
    std::lock_guard lock(ssl_mu_);
    wait_first = drained_ && SSL_has_pending(ssl_) == 0;
  }
  if (wait_first) {
    if (auto st = sock_->Wait(Socket::Direction::kRead, deadline); !st.ok()) return st.error();
  }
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

base::Result<PolledStream::Moved> TlsStream::ReadNow(char* buf, size_t n) {
  const int len = n > INT_MAX ? INT_MAX : static_cast<int>(n);
  Step s = Run([&] { return SSL_read(ssl_, buf, len); });
  if (s.result > 0) return Moved{static_cast<size_t>(s.result), false, false};
  switch (s.error) {
    case SSL_ERROR_WANT_READ:
      return Moved{};
    case SSL_ERROR_WANT_WRITE:
      return Moved{0, false, true};
    case SSL_ERROR_ZERO_RETURN:
      return Moved{0, true, false};
    case SSL_ERROR_SYSCALL:
      if (s.text.empty()) return Moved{0, true, false};  // the socket reached its end
      return base::Error(s.text);
    default:
      return base::Error(s.text.empty() ? "tls: read failed" : s.text);
  }
}

base::Result<PolledStream::Moved> TlsStream::WriteNow(std::string_view bytes) {
  if (bytes.empty()) return Moved{};
  std::lock_guard lock(write_mu_);
  const int len = bytes.size() > INT_MAX ? INT_MAX : static_cast<int>(bytes.size());
  Step s = Run([&] { return SSL_write(ssl_, bytes.data(), len); });
  if (s.result > 0) return Moved{static_cast<size_t>(s.result), false, false};
  if (s.error == SSL_ERROR_WANT_WRITE) return Moved{0, false, true};
  if (s.error == SSL_ERROR_WANT_READ) return Moved{};
  return base::Error(s.text.empty() ? "tls: write failed" : s.text);
}

}  // namespace

base::Result<std::unique_ptr<PolledStream>> StartTls(std::unique_ptr<platform::Socket>& sock,
                                                     const std::string& server_name, platform::Deadline deadline,
                                                     std::shared_ptr<TlsContext> context,
                                                     const std::vector<std::string>& alpn) {
  if (context == nullptr) {
    auto made = NewTlsContext();
    if (!made.ok()) return made.error();
    context = std::move(*made);
  }
  auto stream = std::make_unique<TlsStream>(std::move(sock), std::move(context));
  if (auto st = stream->Handshake(server_name, deadline, alpn); !st.ok()) {
    sock = stream->TakeSocket();
    return st.error();
  }
  return std::unique_ptr<PolledStream>(std::move(stream));
}

}  // namespace net
