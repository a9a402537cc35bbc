/*
 * Wraps OpenSSL's digest calls so that callers get plain arrays and no error results: any failure
 * aborts the process. Whole buffers go through one_shot, while Md5Hasher keeps a context between
 * update calls until finish.
 */
#include "digest.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace flintmoor::digest {

namespace {

template <typename Digest>
Digest one_shot(std::string_view bytes, const EVP_MD* kind) {
    Digest out{};
    unsigned int size = 0;
    // Only a failed allocation can fail a digest of bytes in memory.
    if (!EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, kind, nullptr) || size != out.size()) std::abort();
    return out;
}

}  // namespace

// Defined here because the header only forward-declares the context type.
void Md5Hasher::Free::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

Md5Hasher::Md5Hasher() : context_(EVP_MD_CTX_new()) {
    if (!context_ || !EVP_DigestInit_ex(context_.get(), EVP_md5(), nullptr)) std::abort();
}

void Md5Hasher::update(std::string_view bytes) {
    if (!EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size())) std::abort();
}

Md5 Md5Hasher::finish() {
    Md5 out{};
    unsigned int size = 0;
    // Finalising ends the context's use, and nothing here starts it again.
    if (!EVP_DigestFinal_ex(context_.get(), out.data(), &size) || size != out.size()) std::abort();
    return out;
}

Md5 md5(std::string_view bytes) { return one_shot<Md5>(bytes, EVP_md5()); }
Sha1 sha1(std::string_view bytes) { return one_shot<Sha1>(bytes, EVP_sha1()); }

}  // namespace flintmoor::digest
