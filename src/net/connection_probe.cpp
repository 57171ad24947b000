#include "net/connection_probe.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <type_traits>
#include <variant>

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
  // Loaded for an https proxy too, which a plain target may sit behind.
  const SharedTlsContext context = tls || (proxy && proxy->tls) ? SharedTlsContext::Load() : SharedTlsContext();
  const DialTarget target{host, port, tls};
  auto dialed = co_await Dial(target, proxy, context, PlainThroughHttpProxy::kConnect, Clock::now() + limit, limit);
  if (!dialed) co_return std::move(dialed).error();
  if (!tls) co_return ProbeResult{};
  SSL* handle = std::visit(
      [](auto& stream) -> SSL* {
        if constexpr (std::is_same_v<std::decay_t<decltype(stream)>, IoContextSocket>) {
          return nullptr;
        } else {
          return stream.native_handle();
        }
      },
      dialed->stream);
  co_return ProbeResult{handle ? SubjectOf(handle) : "", context.roots()};
}

}  // namespace

Result<ProbeResult> ProbeConnection(const std::string& host, uint16_t port, bool tls,
                                    const std::optional<ProxyEndpoint>& proxy, Clock::duration limit) {
  return RunBlocking(Probe(host, port, tls, proxy, limit));
}

}  // namespace qb::net
