// OpenSSL, opened (dlopen) on the first call of one of its functions instead of linked: the
// program's TLS (the cloud connection, through Asio's SSL layer) and its hashes, cipher and random
// bytes call the functions below, which take the place of the libraries' own in the executable
// and pass each call on to them. Linking them cost every start about a millisecond before main
// (their relocations and constructors) and the first answer needs none of them. The definitions
// are hidden: they are not the process's OpenSSL for the libraries that bring their own use of it
// (the script runtime, libcurl), which find the real one. system_library.h says what happens
// without the libraries.
//
// Only the executable links this file (an object library): the engine's libraries and the tests
// link OpenSSL itself. The list is what the executable calls (nm -D --undefined-only on a build
// that links OpenSSL); a function missing here shows as libssl or libcrypto among its libraries,
// which ProgramTest.TheScriptRuntimeAndQtAreModulesOpenedWhenNeeded checks.

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "platform/system_library.h"

namespace zembrit::platform {
namespace {

// clang-format off
#define ZEMBRIT_CRYPTO_FUNCTIONS(X)                                                               \
  X(BIO_ctrl) X(BIO_ctrl_pending) X(BIO_free) X(BIO_new_bio_pair) X(BIO_read) X(BIO_write)        \
  X(CRYPTO_memcmp) X(ERR_clear_error) X(ERR_error_string_n) X(ERR_get_error)                      \
  X(ERR_lib_error_string) X(ERR_reason_error_string) X(EVP_CIPHER_CTX_free) X(EVP_CIPHER_CTX_new) \
  X(EVP_CipherFinal_ex) X(EVP_CipherInit_ex) X(EVP_CipherUpdate) X(EVP_DecodeBlock) X(EVP_Digest) \
  X(EVP_DigestFinal_ex) X(EVP_DigestInit_ex) X(EVP_DigestUpdate) X(EVP_EncodeBlock)               \
  X(EVP_MD_CTX_free) X(EVP_MD_CTX_new) X(EVP_aes_256_cbc) X(EVP_sha512) X(RAND_bytes) X(SHA1)     \
  X(SHA256) X(X509_VERIFY_PARAM_set1_host) X(X509_VERIFY_PARAM_set1_ip_asc)                       \
  X(X509_VERIFY_PARAM_set_hostflags)

#define ZEMBRIT_SSL_FUNCTIONS(X)                                                                   \
  X(SSL_CTX_ctrl) X(SSL_CTX_free) X(SSL_CTX_get_default_passwd_cb_userdata) X(SSL_CTX_get_ex_data) \
  X(SSL_CTX_get_verify_callback) X(SSL_CTX_new) X(SSL_CTX_set_default_passwd_cb_userdata)          \
  X(SSL_CTX_set_default_verify_paths) X(SSL_CTX_set_ex_data) X(SSL_CTX_set_options)                \
  X(SSL_CTX_set_verify) X(SSL_accept) X(SSL_connect) X(SSL_ctrl) X(SSL_free) X(SSL_get0_param)     \
  X(SSL_get_error) X(SSL_get_ex_data) X(SSL_get_shutdown) X(SSL_new) X(SSL_read) X(SSL_set_bio)    \
  X(SSL_set_ex_data) X(SSL_set_verify) X(SSL_shutdown) X(SSL_write) X(TLS_client_method)           \
  X(TLS_method) X(TLS_server_method)
// clang-format on

struct CryptoLibrary {
  ZEMBRIT_CRYPTO_FUNCTIONS(ZEMBRIT_SYSTEM_LIBRARY_MEMBER)
};
struct SslLibrary {
  ZEMBRIT_SSL_FUNCTIONS(ZEMBRIT_SYSTEM_LIBRARY_MEMBER)
};

constexpr const char* kWhat = "TLS";

// The library `file` opened, with the functions FUNCTIONS lists, once per process.
#define ZEMBRIT_OPENSSL_LIBRARY(Library, file, FUNCTIONS) \
  static const Library library = [] {                     \
    constexpr const char* kFile = file;                   \
    Library out;                                          \
    void* handle = open_system_library(kFile, kWhat);     \
    FUNCTIONS(ZEMBRIT_SYSTEM_LIBRARY_RESOLVE)             \
    return out;                                           \
  }();                                                    \
  return library;

const CryptoLibrary& crypto() { ZEMBRIT_OPENSSL_LIBRARY(CryptoLibrary, "libcrypto.so.3", ZEMBRIT_CRYPTO_FUNCTIONS) }
const SslLibrary& ssl() { ZEMBRIT_OPENSSL_LIBRARY(SslLibrary, "libssl.so.3", ZEMBRIT_SSL_FUNCTIONS) }

}  // namespace
}  // namespace zembrit::platform

using zembrit::platform::crypto;
using zembrit::platform::ssl;

extern "C" {
long BIO_ctrl(BIO* a0, int a1, long a2, void* a3) { return crypto().BIO_ctrl(a0, a1, a2, a3); }
size_t BIO_ctrl_pending(BIO* a0) { return crypto().BIO_ctrl_pending(a0); }
int BIO_free(BIO* a0) { return crypto().BIO_free(a0); }
int BIO_new_bio_pair(BIO** a0, size_t a1, BIO** a2, size_t a3) { return crypto().BIO_new_bio_pair(a0, a1, a2, a3); }
int BIO_read(BIO* a0, void* a1, int a2) { return crypto().BIO_read(a0, a1, a2); }
int BIO_write(BIO* a0, const void* a1, int a2) { return crypto().BIO_write(a0, a1, a2); }
int CRYPTO_memcmp(const void* a0, const void* a1, size_t a2) { return crypto().CRYPTO_memcmp(a0, a1, a2); }
void ERR_clear_error(void) { crypto().ERR_clear_error(); }
void ERR_error_string_n(unsigned long a0, char* a1, size_t a2) { crypto().ERR_error_string_n(a0, a1, a2); }
unsigned long ERR_get_error(void) { return crypto().ERR_get_error(); }
const char* ERR_lib_error_string(unsigned long a0) { return crypto().ERR_lib_error_string(a0); }
const char* ERR_reason_error_string(unsigned long a0) { return crypto().ERR_reason_error_string(a0); }
void EVP_CIPHER_CTX_free(EVP_CIPHER_CTX* a0) { crypto().EVP_CIPHER_CTX_free(a0); }
EVP_CIPHER_CTX* EVP_CIPHER_CTX_new(void) { return crypto().EVP_CIPHER_CTX_new(); }
int EVP_CipherFinal_ex(EVP_CIPHER_CTX* a0, unsigned char* a1, int* a2) {
  return crypto().EVP_CipherFinal_ex(a0, a1, a2);
}
int EVP_CipherInit_ex(EVP_CIPHER_CTX* a0, const EVP_CIPHER* a1, ENGINE* a2, const unsigned char* a3,
                      const unsigned char* a4, int a5) {
  return crypto().EVP_CipherInit_ex(a0, a1, a2, a3, a4, a5);
}
int EVP_CipherUpdate(EVP_CIPHER_CTX* a0, unsigned char* a1, int* a2, const unsigned char* a3, int a4) {
  return crypto().EVP_CipherUpdate(a0, a1, a2, a3, a4);
}
int EVP_DecodeBlock(unsigned char* a0, const unsigned char* a1, int a2) { return crypto().EVP_DecodeBlock(a0, a1, a2); }
int EVP_Digest(const void* a0, size_t a1, unsigned char* a2, unsigned int* a3, const EVP_MD* a4, ENGINE* a5) {
  return crypto().EVP_Digest(a0, a1, a2, a3, a4, a5);
}
int EVP_DigestFinal_ex(EVP_MD_CTX* a0, unsigned char* a1, unsigned int* a2) {
  return crypto().EVP_DigestFinal_ex(a0, a1, a2);
}
int EVP_DigestInit_ex(EVP_MD_CTX* a0, const EVP_MD* a1, ENGINE* a2) { return crypto().EVP_DigestInit_ex(a0, a1, a2); }
int EVP_DigestUpdate(EVP_MD_CTX* a0, const void* a1, size_t a2) { return crypto().EVP_DigestUpdate(a0, a1, a2); }
int EVP_EncodeBlock(unsigned char* a0, const unsigned char* a1, int a2) { return crypto().EVP_EncodeBlock(a0, a1, a2); }
void EVP_MD_CTX_free(EVP_MD_CTX* a0) { crypto().EVP_MD_CTX_free(a0); }
EVP_MD_CTX* EVP_MD_CTX_new(void) { return crypto().EVP_MD_CTX_new(); }
const EVP_CIPHER* EVP_aes_256_cbc(void) { return crypto().EVP_aes_256_cbc(); }
const EVP_MD* EVP_sha512(void) { return crypto().EVP_sha512(); }
int RAND_bytes(unsigned char* a0, int a1) { return crypto().RAND_bytes(a0, a1); }
unsigned char* SHA1(const unsigned char* a0, size_t a1, unsigned char* a2) { return crypto().SHA1(a0, a1, a2); }
unsigned char* SHA256(const unsigned char* a0, size_t a1, unsigned char* a2) { return crypto().SHA256(a0, a1, a2); }
long SSL_CTX_ctrl(SSL_CTX* a0, int a1, long a2, void* a3) { return ssl().SSL_CTX_ctrl(a0, a1, a2, a3); }
void SSL_CTX_free(SSL_CTX* a0) { ssl().SSL_CTX_free(a0); }
void* SSL_CTX_get_default_passwd_cb_userdata(SSL_CTX* a0) { return ssl().SSL_CTX_get_default_passwd_cb_userdata(a0); }
void* SSL_CTX_get_ex_data(const SSL_CTX* a0, int a1) { return ssl().SSL_CTX_get_ex_data(a0, a1); }
SSL_verify_cb SSL_CTX_get_verify_callback(const SSL_CTX* a0) { return ssl().SSL_CTX_get_verify_callback(a0); }
SSL_CTX* SSL_CTX_new(const SSL_METHOD* a0) { return ssl().SSL_CTX_new(a0); }
void SSL_CTX_set_default_passwd_cb_userdata(SSL_CTX* a0, void* a1) {
  ssl().SSL_CTX_set_default_passwd_cb_userdata(a0, a1);
}
int SSL_CTX_set_default_verify_paths(SSL_CTX* a0) { return ssl().SSL_CTX_set_default_verify_paths(a0); }
int SSL_CTX_set_ex_data(SSL_CTX* a0, int a1, void* a2) { return ssl().SSL_CTX_set_ex_data(a0, a1, a2); }
uint64_t SSL_CTX_set_options(SSL_CTX* a0, uint64_t a1) { return ssl().SSL_CTX_set_options(a0, a1); }
void SSL_CTX_set_verify(SSL_CTX* a0, int a1, SSL_verify_cb a2) { ssl().SSL_CTX_set_verify(a0, a1, a2); }
int SSL_accept(SSL* a0) { return ssl().SSL_accept(a0); }
int SSL_connect(SSL* a0) { return ssl().SSL_connect(a0); }
long SSL_ctrl(SSL* a0, int a1, long a2, void* a3) { return ssl().SSL_ctrl(a0, a1, a2, a3); }
void SSL_free(SSL* a0) { ssl().SSL_free(a0); }
X509_VERIFY_PARAM* SSL_get0_param(SSL* a0) { return ssl().SSL_get0_param(a0); }
int SSL_get_error(const SSL* a0, int a1) { return ssl().SSL_get_error(a0, a1); }
void* SSL_get_ex_data(const SSL* a0, int a1) { return ssl().SSL_get_ex_data(a0, a1); }
int SSL_get_shutdown(const SSL* a0) { return ssl().SSL_get_shutdown(a0); }
SSL* SSL_new(SSL_CTX* a0) { return ssl().SSL_new(a0); }
int SSL_read(SSL* a0, void* a1, int a2) { return ssl().SSL_read(a0, a1, a2); }
void SSL_set_bio(SSL* a0, BIO* a1, BIO* a2) { ssl().SSL_set_bio(a0, a1, a2); }
int SSL_set_ex_data(SSL* a0, int a1, void* a2) { return ssl().SSL_set_ex_data(a0, a1, a2); }
void SSL_set_verify(SSL* a0, int a1, SSL_verify_cb a2) { ssl().SSL_set_verify(a0, a1, a2); }
int SSL_shutdown(SSL* a0) { return ssl().SSL_shutdown(a0); }
int SSL_write(SSL* a0, const void* a1, int a2) { return ssl().SSL_write(a0, a1, a2); }
const SSL_METHOD* TLS_client_method(void) { return ssl().TLS_client_method(); }
const SSL_METHOD* TLS_method(void) { return ssl().TLS_method(); }
const SSL_METHOD* TLS_server_method(void) { return ssl().TLS_server_method(); }
int X509_VERIFY_PARAM_set1_host(X509_VERIFY_PARAM* a0, const char* a1, size_t a2) {
  return crypto().X509_VERIFY_PARAM_set1_host(a0, a1, a2);
}
int X509_VERIFY_PARAM_set1_ip_asc(X509_VERIFY_PARAM* a0, const char* a1) {
  return crypto().X509_VERIFY_PARAM_set1_ip_asc(a0, a1);
}
void X509_VERIFY_PARAM_set_hostflags(X509_VERIFY_PARAM* a0, unsigned int a1) {
  crypto().X509_VERIFY_PARAM_set_hostflags(a0, a1);
}
}
