#include "net/tls_roots.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <mutex>
#include <system_error>

#include "common/go_format.h"
#include "os/system.h"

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

struct OnDemandRoots {
  std::function<std::string()> load;
  std::once_flag loaded;
  std::vector<X509*> roots;

  ~OnDemandRoots() {
    for (X509* root : roots) X509_free(root);
  }
};

std::vector<X509*> SelfSignedAuthorities(const std::string& pem) {
  std::vector<X509*> roots;
  BIO* input = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!input) return roots;
  while (X509* cert = PEM_read_bio_X509(input, nullptr, nullptr, nullptr)) {
    if (X509_check_ca(cert) > 0 && X509_self_signed(cert, /*verify_signature=*/1) == 1) {
      roots.push_back(cert);
    } else {
      X509_free(cert);
    }
  }
  BIO_free(input);
  ERR_clear_error();  // the end of the text reads as an error
  return roots;
}

// OpenSSL asks the store's lookups for an issuer it does not hold, as it does for a folder of
// hashed certificates; a root found here joins the store, so each is looked up once.
int LookUpOnDemand(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* found) {
  auto* state = static_cast<OnDemandRoots*>(X509_LOOKUP_get_method_data(lookup));
  if (type != X509_LU_X509 || !state) return 0;
  std::call_once(state->loaded, [state] { state->roots = SelfSignedAuthorities(state->load()); });
  for (X509* root : state->roots) {
    if (X509_NAME_cmp(X509_get_subject_name(root), name) != 0) continue;
    X509_STORE_add_cert(X509_LOOKUP_get_store(lookup), root);
    ERR_clear_error();  // a root already there is no failure
    // The caller takes its own reference of what it is given, as from the folder lookup: hand
    // over a borrowed one, which `roots` keeps alive.
    if (X509_OBJECT_set1_X509(found, root) != 1) return 0;
    X509_free(root);
    return 1;
  }
  return 0;
}

void FreeOnDemand(X509_LOOKUP* lookup) { delete static_cast<OnDemandRoots*>(X509_LOOKUP_get_method_data(lookup)); }

X509_LOOKUP_METHOD* OnDemandMethod() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("roots on demand");
    X509_LOOKUP_meth_set_get_by_subject(made, LookUpOnDemand);
    X509_LOOKUP_meth_set_free(made, FreeOnDemand);
    return made;
  }();
  return method;
}

}  // namespace

TrustSources TrustSources::OpenSslBuiltins() {
  const auto variable_or = [](const char* name, const char* built_in) {
    std::string value = EnvironmentValue(name);
    return value.empty() ? std::string(built_in) : value;
  };
  TrustSources sources;
  sources.builtin_file = variable_or(X509_get_default_cert_file_env(), X509_get_default_cert_file());
  sources.builtin_dir = variable_or(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  return sources;
}

void AddRootsOnDemand(SSL_CTX* context, std::function<std::string()> load) {
  X509_LOOKUP* lookup = X509_STORE_add_lookup(SSL_CTX_get_cert_store(context), OnDemandMethod());
  if (!lookup) return;
  delete static_cast<OnDemandRoots*>(X509_LOOKUP_get_method_data(lookup));  // set once before
  auto* state = new OnDemandRoots;
  state->load = std::move(load);
  X509_LOOKUP_set_method_data(lookup, state);
}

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

SharedTlsContext SharedTlsContext::Load(const TrustSources& sources) {
  SharedTlsContext shared;
  auto made = NewTlsClientContext(sources);
  if (!made) {
    shared.error_ = made.error().text();
  } else {
    shared.context_ = std::move(made->context);
    shared.roots_ = std::move(made->roots);
  }
  return shared;
}

Result<std::shared_ptr<boost::asio::ssl::context>> SharedTlsContext::Get() const {
  if (!context_) return Error(error_);
  return context_;
}

}  // namespace qb::net
