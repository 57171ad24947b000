#include "net/tls_engine.h"

#include <openssl/err.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace qb::net {

namespace asio = boost::asio;
using boost::system::error_code;

// The method table of the memory transport; made once and never changed, like OpenSSL's own.
const BIO_METHOD* TlsEngine::TransportMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls engine memory");
    if (made == nullptr) return made;
    BIO_meth_set_read(made, TransportRead);
    BIO_meth_set_write(made, TransportWrite);
    BIO_meth_set_ctrl(made, TransportControl);
    return made;
  }();
  return method;
}

TlsEngine::TlsEngine(SSL_CTX* context) : ssl_(SSL_new(context)) {
  const BIO_METHOD* method = TransportMethod();
  BIO* transport = method ? BIO_new(method) : nullptr;
  if (ssl_ == nullptr || transport == nullptr) {
    BIO_free(transport);
    SSL_free(ssl_);
    ssl_ = nullptr;
    return;
  }
  BIO_set_data(transport, this);
  BIO_set_init(transport, 1);
  SSL_set_bio(ssl_, transport, transport);  // the SSL object owns it
  SSL_set_options(ssl_, SSL_OP_NO_RENEGOTIATION);
  SSL_set_connect_state(ssl_);
}

TlsEngine::~TlsEngine() { SSL_free(ssl_); }

int TlsEngine::TransportRead(BIO* bio, char* data, int size) {
  auto* engine = static_cast<TlsEngine*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const size_t available = engine->input_end_ - engine->input_begin_;
  if (available == 0 || size <= 0) {
    BIO_set_retry_read(bio);
    return -1;
  }
  const size_t n = std::min(available, static_cast<size_t>(size));
  std::memcpy(data, engine->input_.get() + engine->input_begin_, n);
  engine->input_begin_ += n;
  return static_cast<int>(n);
}

int TlsEngine::TransportWrite(BIO* bio, const char* data, int size) {
  auto* engine = static_cast<TlsEngine*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  engine->output_.insert(engine->output_.end(), data, data + size);
  return size;
}

long TlsEngine::TransportControl(BIO* bio, int command, long /*number*/, void* /*pointer*/) {  // NOLINT
  auto* engine = static_cast<TlsEngine*>(BIO_get_data(bio));
  switch (command) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_PENDING: return static_cast<long>(engine->input_end_ - engine->input_begin_);  // NOLINT
    case BIO_CTRL_WPENDING: return static_cast<long>(engine->output_.size());                    // NOLINT
    default: return 0;
  }
}

TlsEngine::Outcome TlsEngine::Failed(int result) {
  const int reason = SSL_get_error(ssl_, result);
  if (reason == SSL_ERROR_WANT_READ) return {.wants_input = true};
  if (reason == SSL_ERROR_ZERO_RETURN) return {.ec = asio::error::eof};
  const unsigned long queued = ERR_get_error();  // NOLINT(runtime/int)
  ERR_clear_error();
  if (queued != 0) return {.ec = error_code(static_cast<int>(queued), asio::error::get_ssl_category())};
  // A write that would need a read first (renegotiation, which is refused) or a transport error:
  // neither can happen over memory, but neither may pass for success.
  return {.ec = asio::ssl::error::unspecified_system_error};
}

TlsEngine::Outcome TlsEngine::Handshake() {
  if (ssl_ == nullptr) return {.ec = asio::error::no_memory};
  ERR_clear_error();
  const int result = SSL_do_handshake(ssl_);
  if (result == 1) return {};
  return Failed(result);
}

TlsEngine::Outcome TlsEngine::Read(std::span<const asio::mutable_buffer> buffers) {
  if (ssl_ == nullptr) return {.ec = asio::error::no_memory};
  if (read_error_) return {.ec = read_error_};
  size_t total = 0;
  for (const asio::mutable_buffer& buffer : buffers) {
    auto* data = static_cast<uint8_t*>(buffer.data());
    size_t filled = 0;
    while (filled < buffer.size()) {
      ERR_clear_error();
      size_t n = 0;
      if (SSL_read_ex(ssl_, data + filled, buffer.size() - filled, &n) == 1) {
        filled += n;
        continue;
      }
      Outcome failed = Failed(0);
      if (failed.ec) read_error_ = failed.ec;
      if (total + filled == 0) return failed;
      return {.bytes = total + filled};  // bytes in hand go first; a failure shows on the next read
    }
    total += filled;
  }
  return {.bytes = total};
}

TlsEngine::Outcome TlsEngine::Write(std::span<const asio::const_buffer> buffers) {
  if (ssl_ == nullptr) return {.ec = asio::error::no_memory};
  size_t sealed = 0;
  for (const asio::const_buffer& buffer : buffers) {
    const size_t n = std::min(buffer.size(), kMaxSealedPerWrite - sealed);
    if (n == 0) continue;
    ERR_clear_error();
    size_t written = 0;
    if (SSL_write_ex(ssl_, buffer.data(), n, &written) != 1) {
      Outcome failed = Failed(0);
      if (!failed.ec) failed.ec = asio::ssl::error::unspecified_system_error;  // never waits for input
      return failed;
    }
    sealed += written;
    if (sealed == kMaxSealedPerWrite) break;
  }
  return {.bytes = sealed};
}

asio::mutable_buffer TlsEngine::InputRoom() {
  if (!input_) input_ = std::make_unique_for_overwrite<uint8_t[]>(kInputBytes);
  if (input_begin_ == input_end_) {
    input_begin_ = input_end_ = 0;
  } else if (input_end_ == kInputBytes) {
    std::memmove(input_.get(), input_.get() + input_begin_, input_end_ - input_begin_);
    input_end_ -= input_begin_;
    input_begin_ = 0;
  }
  return asio::mutable_buffer(input_.get() + input_end_, kInputBytes - input_end_);
}

void TlsEngine::InputArrived(size_t bytes) { input_end_ = std::min(input_end_ + bytes, kInputBytes); }

error_code TlsEngine::InputEnded() const {
  if (ssl_ != nullptr && (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0) return asio::error::eof;
  return asio::ssl::error::stream_truncated;
}

void TlsEngine::TakeOutput(std::vector<uint8_t>& into) {
  into.clear();
  into.swap(output_);
}

}  // namespace qb::net
