#include "net/tls_roots.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <filesystem>
#include <system_error>

#include "common/go_format.h"

namespace qb::net {
namespace {

namespace ssl = boost::asio::ssl;

bool FileHasRoots(SSL_CTX* context, const std::string& file) {
  std::error_code ec;
  if (file.empty() || !std::filesystem::is_regular_file(file, ec)) return false;
  if (SSL_CTX_load_verify_file(context, file.c_str()) != 1) return false;
  return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(context))) > 0;
}

// A folder of hashed certificates is read lazily, during verification: one that exists and is
// not empty is taken as holding roots. OpenSSL allows several folders separated by ":".
bool DirHasRoots(SSL_CTX* context, const std::string& dirs) {
  bool any = false;
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string dir = dirs.substr(start, end - start);
    start = end + 1;
    std::error_code ec;
    if (dir.empty() || !std::filesystem::is_directory(dir, ec)) continue;
    if (std::filesystem::directory_iterator(dir, ec) == std::filesystem::directory_iterator()) continue;
    any = true;
  }
  return any && SSL_CTX_load_verify_dir(context, dirs.c_str()) == 1;
}

}  // namespace

Result<TlsClientContext> NewTlsClientContext(const TrustSources& sources) {
  TlsClientContext out{std::make_shared<ssl::context>(ssl::context::tls_client), ""};
  SSL_CTX* context = out.context->native_handle();
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);

  std::vector<std::string> found;
  if (FileHasRoots(context, sources.builtin_file)) found.push_back(sources.builtin_file);
  if (DirHasRoots(context, sources.builtin_dir)) found.push_back(sources.builtin_dir);
  for (size_t i = 0; found.empty() && i < sources.fallback_files.size(); ++i) {
    if (FileHasRoots(context, sources.fallback_files[i])) found.push_back(sources.fallback_files[i]);
  }
  for (size_t i = 0; found.empty() && i < sources.fallback_dirs.size(); ++i) {
    if (DirHasRoots(context, sources.fallback_dirs[i])) found.push_back(sources.fallback_dirs[i]);
  }
  if (sources.system_store && AddSystemStoreRoots(context)) found.push_back(kSystemStoreName);
  if (found.empty()) {
    return Error(ErrorKind::kNoTrustedRoots,
                 Sprintf("tls: no trusted roots in %s or %s, nor in a known bundle; set SSL_CERT_FILE or SSL_CERT_DIR",
                         sources.builtin_file, sources.builtin_dir));
  }
  for (const auto& source : found) out.roots += (out.roots.empty() ? "" : ", ") + source;
  return out;
}

}  // namespace qb::net
