#include "net/connection_probe.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/this_coro.hpp>

#include "net/run_blocking.h"
#include "net/tls_roots.h"

namespace qb::net {
namespace {

namespace asio = boost::asio;

std::string SubjectOf(SSL* ssl) {
  X509* certificate = SSL_get0_peer_certificate(ssl);
  if (certificate == nullptr) return "";
  char* text = X509_NAME_oneline(X509_get_subject_name(certificate), nullptr, 0);
  std::string subject = text ? text : "";
  OPENSSL_free(text);
  return subject;
}

asio::awaitable<Result<ProbeResult>> Probe(const std::string& host, uint16_t port, bool tls,
                                           const std::optional<ProxyEndpoint>& proxy, Clock::duration limit) {
  auto executor = co_await asio::this_coro::executor;
  const auto deadline = Clock::now() + limit;
  if (!tls) {
    boost::beast::tcp_stream stream(executor);
    if (auto failed = co_await ConnectTcp(stream, host, port, proxy, deadline, limit); !failed.ok())
      co_return failed.error();
    co_return ProbeResult{};
  }
  auto context = NewTlsClientContext();
  if (!context) co_return std::move(context).error();
  TlsStream stream(executor, *context->context);
  if (auto failed = co_await ConnectTcp(boost::beast::get_lowest_layer(stream), host, port, proxy, deadline, limit);
      !failed.ok()) {
    co_return failed.error();
  }
  if (auto failed = co_await HandshakeTls(stream, host, port, limit); !failed.ok()) co_return failed.error();
  co_return ProbeResult{SubjectOf(stream.native_handle()), context->roots};
}

}  // namespace

Result<ProbeResult> ProbeConnection(const std::string& host, uint16_t port, bool tls,
                                    const std::optional<ProxyEndpoint>& proxy, Clock::duration limit) {
  return RunBlocking(Probe(host, port, tls, proxy, limit));
}

}  // namespace qb::net
