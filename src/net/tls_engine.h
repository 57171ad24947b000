// OpenSSL's TLS client over memory instead of a socket: ciphertext that arrived is handed in,
// sealed ciphertext is taken out, and the caller moves both over the network as it likes. That
// lets one socket write carry every record a large write makes, and one socket read bring in
// several records, where a stream with a fixed record-sized buffer pays a system call per
// record. The engine does no I/O and never blocks.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

namespace qb::net {

class TlsEngine {
 public:
  // At most this much plaintext is sealed per Write, so the output waiting for the network stays
  // bounded whatever a caller writes at once.
  static constexpr size_t kMaxSealedPerWrite = 64 * 1024;
  // Ciphertext read from the network at once: a few full records.
  static constexpr size_t kInputBytes = 64 * 1024;

  // A client with `context`'s settings, verifying the peer as the context says. Renegotiation is
  // refused: no platform asks for it, and it would make a write wait for a read.
  explicit TlsEngine(SSL_CTX* context);
  ~TlsEngine();
  TlsEngine(const TlsEngine&) = delete;
  TlsEngine& operator=(const TlsEngine&) = delete;

  SSL* native_handle() const { return ssl_; }

  // What a step did: moved `bytes`, needs more ciphertext from the network first, or failed.
  struct Outcome {
    boost::system::error_code ec = {};
    size_t bytes = 0;
    bool wants_input = false;
  };

  Outcome Handshake();
  // Plaintext into `buffers`, as much as the ciphertext in hand holds, across records.
  Outcome Read(std::span<const boost::asio::mutable_buffer> buffers);
  // Seals up to kMaxSealedPerWrite bytes of `buffers` into output.
  Outcome Write(std::span<const boost::asio::const_buffer> buffers);

  // Where the next network read goes, and how much of it arrived.
  boost::asio::mutable_buffer InputRoom();
  void InputArrived(size_t bytes);
  // What reading ends with when the network has nothing more: the end of the stream after the
  // peer's close_notify, a truncated stream otherwise.
  boost::system::error_code InputEnded() const;

  bool HasOutput() const { return !output_.empty(); }
  // Moves the sealed bytes into `into`, whose old storage is reused for the next ones.
  void TakeOutput(std::vector<uint8_t>& into);

 private:
  static int TransportRead(BIO* bio, char* data, int size);
  static int TransportWrite(BIO* bio, const char* data, int size);
  static long TransportControl(BIO* bio, int command, long number, void* pointer);  // NOLINT(runtime/int)
  static const BIO_METHOD* TransportMethod();

  Outcome Failed(int result);

  SSL* ssl_;
  std::unique_ptr<uint8_t[]> input_;  // ciphertext in input_[input_begin_, input_end_)
  size_t input_begin_ = 0;
  size_t input_end_ = 0;
  std::vector<uint8_t> output_;
  boost::system::error_code read_error_;  // ends every later read once one failed
};

}  // namespace qb::net
