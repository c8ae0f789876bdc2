// The OpenSSL functions the TLS transport uses, loaded with dlopen the
// first time a TLS connection is made. Linked at load time, libcrypto's
// relocations alone cost a plain TCP run some megabytes of resident memory.
//
// Each name is listed once; its pointer type comes from the OpenSSL header,
// so a call through the table is checked like a direct call. Header macros
// (SSL_CTX_set_min_proto_version and the like) expand to direct calls that
// would not link: use the function beneath them (SSL_CTX_ctrl, SSL_ctrl,
// BIO_set_flags).
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#define MQ_LIBCRYPTO_FUNCTIONS(X) \
    X(BIO_clear_flags)            \
    X(BIO_free)                   \
    X(BIO_get_data)               \
    X(BIO_get_new_index)          \
    X(BIO_meth_new)               \
    X(BIO_meth_set_ctrl)          \
    X(BIO_meth_set_read_ex)       \
    X(BIO_meth_set_write_ex)      \
    X(BIO_new)                    \
    X(BIO_set_data)               \
    X(BIO_set_flags)              \
    X(BIO_set_init)               \
    X(ERR_clear_error)            \
    X(ERR_get_error)              \
    X(ERR_peek_error)             \
    X(ERR_reason_error_string)    \
    X(EVP_Digest)                 \
    X(EVP_EncodeBlock)            \
    X(EVP_sha1)                   \
    X(RAND_bytes)                 \
    X(X509_VERIFY_PARAM_set1_ip_asc) \
    X(X509_verify_cert_error_string)

#define MQ_LIBSSL_FUNCTIONS(X)              \
    X(SSL_connect)                          \
    X(SSL_ctrl)                             \
    X(SSL_CTX_check_private_key)            \
    X(SSL_CTX_ctrl)                         \
    X(SSL_CTX_free)                         \
    X(SSL_CTX_load_verify_locations)        \
    X(SSL_CTX_new)                          \
    X(SSL_CTX_set_alpn_protos)              \
    X(SSL_CTX_set_cipher_list)              \
    X(SSL_CTX_set_client_cert_cb)           \
    X(SSL_CTX_set_default_passwd_cb)        \
    X(SSL_CTX_set_default_passwd_cb_userdata) \
    X(SSL_CTX_set_default_verify_paths)     \
    X(SSL_CTX_set_verify)                   \
    X(SSL_CTX_use_certificate_chain_file)   \
    X(SSL_CTX_use_PrivateKey_file)          \
    X(SSL_free)                             \
    X(SSL_get0_param)                       \
    X(SSL_get_error)                        \
    X(SSL_get_rbio)                         \
    X(SSL_get_verify_result)                \
    X(SSL_new)                              \
    X(SSL_pending)                          \
    X(SSL_read_ex)                          \
    X(SSL_set1_host)                        \
    X(SSL_set_bio)                          \
    X(SSL_set_hostflags)                    \
    X(SSL_write_ex)                         \
    X(TLS_client_method)

namespace mqtt {

struct OpenSsl {
#define MQ_OPENSSL_POINTER(name) decltype(&::name) name = nullptr;
    MQ_LIBCRYPTO_FUNCTIONS(MQ_OPENSSL_POINTER)
    MQ_LIBSSL_FUNCTIONS(MQ_OPENSSL_POINTER)
#undef MQ_OPENSSL_POINTER
};

// Loads the libraries once, thread-safely; every later call returns the
// same table. Null when a library or one of its functions is missing.
const OpenSsl* openssl();

}  // namespace mqtt
