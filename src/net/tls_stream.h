// A TLS client stream over any Asio stream (a TCP socket, or TLS to an https proxy), built on
// TlsEngine: each write sends every record it seals in one write to the next layer, and each
// read brings in several records at once. It offers Asio's stream operations, so that Beast's
// HTTP runs over it, and coroutines of its own for the data path.
//
// One read and one write may be in progress at a time. A read never waits to send: what it seals
// (an alert; OpenSSL seals the answer to a key update request with our next record anyway) goes
// out with the next write. A read that waited for a write stuck behind a peer that is itself
// waiting for us to read would never end. No shutdown exchange: connections end by closing the
// socket.
#pragma once

#include <memory>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>

#include "common/no_throw.h"
#include "net/byte_stream.h"
#include "net/tls_engine.h"

namespace qb::net {

template <class NextLayer>
class TlsClientStream {
 public:
  using next_layer_type = NextLayer;
  using lowest_layer_type = typename NextLayer::lowest_layer_type;
  using executor_type = typename NextLayer::executor_type;

  // `context` must outlive the stream.
  TlsClientStream(NextLayer next, asio::ssl::context& context)
      : next_(std::move(next)), state_(std::make_unique<State>(context.native_handle())) {}

  executor_type get_executor() { return next_.get_executor(); }
  NextLayer& next_layer() { return next_; }
  lowest_layer_type& lowest_layer() { return next_.lowest_layer(); }
  SSL* native_handle() { return state_->engine.native_handle(); }

  // The client's handshake; the caller sets the server name and what to verify first.
  asio::awaitable<error_code> Handshake() {
    for (;;) {
      const TlsEngine::Outcome step = state_->engine.Handshake();
      const error_code flushed = co_await Flush();  // our flight, or the alert that ends it
      if (step.ec) co_return step.ec;
      if (flushed) co_return flushed;
      if (!step.wants_input) co_return error_code();
      if (const error_code ec = co_await ReceiveInput()) co_return ec;
    }
  }

  // Some plaintext (at least one byte unless `buffers` are empty), filling later buffers with
  // what is already in hand; asio::error::eof after the peer's close_notify.
  asio::awaitable<IoResult> ReadSome(std::span<const asio::mutable_buffer> buffers) {
    if (asio::buffer_size(buffers) == 0) co_return IoResult{};
    for (;;) {
      const TlsEngine::Outcome step = state_->engine.Read(buffers);
      if (step.ec || step.bytes > 0) co_return IoResult{step.ec, step.bytes};
      if (const error_code ec = co_await ReceiveInput()) co_return IoResult{ec};
    }
  }

  // Seals up to TlsEngine::kMaxSealedPerWrite bytes of `buffers` and sends them.
  asio::awaitable<IoResult> WriteSome(std::span<const asio::const_buffer> buffers) {
    const TlsEngine::Outcome step = state_->engine.Write(buffers);
    const error_code flushed = co_await Flush();
    if (step.ec) co_return IoResult{step.ec};
    co_return IoResult{flushed, flushed ? 0 : step.bytes};
  }

  // All of `data`, or an error.
  asio::awaitable<IoResult> Write(asio::const_buffer data) {
    size_t written = 0;
    while (written < data.size()) {
      const asio::const_buffer rest = data + written;
      const IoResult step = co_await WriteSome(std::span<const asio::const_buffer>(&rest, 1));
      if (step.ec) co_return IoResult{step.ec, written};
      written += step.bytes;
    }
    co_return IoResult{{}, written};
  }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    std::vector<asio::mutable_buffer> targets(asio::buffer_sequence_begin(buffers), asio::buffer_sequence_end(buffers));
    return Initiate(ReadSomeInto(std::move(targets)), std::forward<Token>(token));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    std::vector<asio::const_buffer> data(asio::buffer_sequence_begin(buffers), asio::buffer_sequence_end(buffers));
    return Initiate(WriteSomeOf(std::move(data)), std::forward<Token>(token));
  }

 private:
  // On the heap: the engine's transport points at it, and the stream moves.
  struct State {
    explicit State(SSL_CTX* context) : engine(context) {}
    TlsEngine engine;
    std::vector<uint8_t> sending;  // the output being written
  };

  // Hands an operation's result to a completion handler of Asio's stream operations.
  template <class Handler>
  class Completion {
   public:
    explicit Completion(Handler handler) : handler_(std::move(handler)) {}
    void operator()(std::exception_ptr thrown, IoResult result) {
      if (thrown) std::rethrow_exception(thrown);
      std::move(handler_)(result.ec, result.bytes);
    }

   private:
    Handler handler_;
  };

  // Runs `operation` for a completion token of Asio's stream operations.
  template <class Token>
  auto Initiate(asio::awaitable<IoResult> operation, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, asio::awaitable<IoResult> work) {
          asio::co_spawn(get_executor(), std::move(work), Completion<decltype(handler)>(std::move(handler)));
        },
        token, std::move(operation));
  }

  // Own their buffer lists, which a caller's operation need not keep.
  asio::awaitable<IoResult> ReadSomeInto(std::vector<asio::mutable_buffer> targets) {
    co_return co_await ReadSome(targets);
  }
  asio::awaitable<IoResult> WriteSomeOf(std::vector<asio::const_buffer> data) { co_return co_await WriteSome(data); }

  // Sends all sealed output, including what a read sealed meanwhile. Only the writer (or the
  // handshake) flushes, so flushes never overlap.
  asio::awaitable<error_code> Flush() {
    State& state = *state_;
    error_code ec;
    while (!ec && state.engine.HasOutput()) {
      state.engine.TakeOutput(state.sending);
      std::tie(ec, std::ignore) = co_await asio::async_write(next_, asio::buffer(state.sending), kNoThrow);
    }
    co_return ec;
  }

  // One read of the next layer into the engine.
  asio::awaitable<error_code> ReceiveInput() {
    auto [ec, n] = co_await next_.async_read_some(state_->engine.InputRoom(), kNoThrow);
    if (ec == asio::error::eof) co_return state_->engine.InputEnded();
    if (ec) co_return ec;
    state_->engine.InputArrived(n);
    co_return error_code();
  }

  NextLayer next_;
  std::unique_ptr<State> state_;
};

}  // namespace qb::net
