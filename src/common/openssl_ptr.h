// Owning pointers for OpenSSL objects, so every handle is freed exactly once on every path.
// Header-only: users link the OpenSSL library they already need.
#pragma once

#include <memory>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

namespace qb::openssl {

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};

template <class T, auto Free>
using Ptr = std::unique_ptr<T, Deleter<Free>>;

using Pkey = Ptr<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtx = Ptr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtx = Ptr<EVP_MD_CTX, EVP_MD_CTX_free>;
using Md = Ptr<EVP_MD, EVP_MD_free>;
using CipherCtx = Ptr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using Mac = Ptr<EVP_MAC, EVP_MAC_free>;
using MacCtx = Ptr<EVP_MAC_CTX, EVP_MAC_CTX_free>;
using Params = Ptr<OSSL_PARAM, OSSL_PARAM_free>;
using ParamBuilder = Ptr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using Bignum = Ptr<BIGNUM, BN_free>;
// For private values: wiped before they are freed.
using SecretBignum = Ptr<BIGNUM, BN_clear_free>;
using BnCtx = Ptr<BN_CTX, BN_CTX_free>;
using EcdsaSig = Ptr<ECDSA_SIG, ECDSA_SIG_free>;

}  // namespace qb::openssl
