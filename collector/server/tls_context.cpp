#include "server/tls_context.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/sys.h"

namespace tormel::collector {

namespace {

// A certificate chain or a key is a few kB; more is not one.
constexpr std::size_t kMostPemBytes = std::size_t{1} << 20;
// How long a client may keep a session before it must shake hands in full;
// the keys that seal tickets are accepted at least this long.
constexpr long kSessionLifetimeSeconds = 12 * 3600;
constexpr std::string_view kSessionContext = "ram-tormel-collector";

struct bioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct x509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct keyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// The text of OpenSSL's first queued error, and the queue emptied.
std::string openSslReason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) {
    return "unknown reason";
  }
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : fmt::format("error {:#x}", code);
}

// The file's text, wiped from memory when it goes: a key must not linger
// in freed heap.
class pemText {
 public:
  explicit pemText(std::string text) : text_(std::move(text)) {}
  ~pemText() { OPENSSL_cleanse(text_.data(), text_.size()); }
  pemText(const pemText&) = delete;
  pemText& operator=(const pemText&) = delete;

  std::unique_ptr<BIO, bioFree> bio() const {
    return std::unique_ptr<BIO, bioFree>(
        BIO_new_mem_buf(text_.data(), static_cast<int>(text_.size())));
  }

 private:
  std::string text_;
};

Result<std::unique_ptr<pemText>> readPem(const std::string& path) {
  TORMEL_TRY_ASSIGN(auto text, sys::readWholeFile(path, kMostPemBytes));
  return std::make_unique<pemText>(std::move(text));
}

Status useCertificates(SSL_CTX* context, const std::string& path) {
  TORMEL_TRY_ASSIGN(auto pem, readPem(path));
  auto bio = pem->bio();
  if (bio == nullptr) {
    return makeError("read certificate " + path + ": out of memory");
  }
  std::unique_ptr<X509, x509Free> leaf(PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr));
  if (leaf == nullptr) {
    return makeError("read certificate " + path + ": no PEM certificate in it (" + openSslReason() +
                     ")");
  }
  if (SSL_CTX_use_certificate(context, leaf.get()) != 1) {
    return makeError("use certificate " + path + ": " + openSslReason());
  }
  for (;;) {
    std::unique_ptr<X509, x509Free> link(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (link == nullptr) {
      break;
    }
    if (SSL_CTX_add1_chain_cert(context, link.get()) != 1) {
      return makeError("use certificate " + path + ": " + openSslReason());
    }
  }
  // The loop ends at the end of the text, which OpenSSL queues as an error.
  ERR_clear_error();
  return {};
}

Status useKey(SSL_CTX* context, const std::string& path) {
  TORMEL_TRY_ASSIGN(auto pem, readPem(path));
  auto bio = pem->bio();
  if (bio == nullptr) {
    return makeError("read key " + path + ": out of memory");
  }
  // A key with a passphrase is refused rather than prompted for.
  auto noPassphrase = [](char*, int, int, void*) { return 0; };
  std::unique_ptr<EVP_PKEY, keyFree> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
  if (key == nullptr) {
    return makeError("read key " + path + ": no unencrypted PEM private key in it (" +
                     openSslReason() + ")");
  }
  if (SSL_CTX_use_PrivateKey(context, key.get()) != 1) {
    return makeError("use key " + path + ": " + openSslReason());
  }
  return {};
}

// Picks http/1.1 from the client's list; a client that offers protocols
// but not that one gets the no_application_protocol alert. A client that
// offers none goes on without ALPN.
int selectProtocol(SSL*, const unsigned char** out, unsigned char* outLength,
                   const unsigned char* offered, unsigned int offeredLength, void*) {
  static constexpr unsigned char kHttp11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned int at = 0;
  while (at < offeredLength) {
    unsigned int length = offered[at];
    if (length == 0 || at + 1 + length > offeredLength) {
      break;
    }
    if (length == sizeof kHttp11 && std::memcmp(offered + at + 1, kHttp11, length) == 0) {
      *out = offered + at + 1;
      *outLength = static_cast<unsigned char>(length);
      return SSL_TLSEXT_ERR_OK;
    }
    at += 1 + length;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// Each context holds a share of the ring in its extra data, freed with it.
int keysIndex() {
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* data, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<std::shared_ptr<ticketKeys>*>(data);
      });
  return index;
}

int sealOrOpenTicket(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                     EVP_MAC_CTX* mac, int sealing) {
  auto* shared = static_cast<std::shared_ptr<ticketKeys>*>(
      SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), keysIndex()));
  if (shared == nullptr) {
    return sealing ? -1 : 0;
  }
  ticketKeys& keys = **shared;
  std::optional<ticketKeys::key> key;
  int found = 1;
  if (sealing) {
    key = keys.sealing();
    if (!key || RAND_bytes(iv, EVP_MAX_IV_LENGTH) != 1) {
      return -1;
    }
    std::memcpy(name, key->name.data(), key->name.size());
  } else {
    auto opened = keys.open(name);
    if (!opened) {
      return 0;
    }
    key = opened->found;
    // A TLS 1.3 client offers a ticket once, and OpenSSL sends a new one
    // after a resumed handshake only when asked to renew: without it, every
    // other connection of an agent would shake hands in full.
    found = opened->renew || SSL_version(ssl) == TLS1_3_VERSION ? 2 : 1;
  }
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, key->macKey.data(), key->macKey.size()),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  int cipherDone =
      sealing ? EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key->cipherKey.data(), iv)
              : EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key->cipherKey.data(), iv);
  OPENSSL_cleanse(key->cipherKey.data(), key->cipherKey.size());
  int macDone = EVP_MAC_CTX_set_params(mac, params);
  OPENSSL_cleanse(key->macKey.data(), key->macKey.size());
  if (cipherDone != 1 || macDone != 1) {
    return sealing ? -1 : 0;
  }
  return found;
}

int socketOf(BIO* bio) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
}

bool passing(int error) {
  return error == EAGAIN || error == EINTR;  // EWOULDBLOCK is EAGAIN here
}

int socketWrite(BIO* bio, const char* data, std::size_t length, std::size_t* written) {
  BIO_clear_retry_flags(bio);
  ssize_t sent = ::send(socketOf(bio), data, length, MSG_NOSIGNAL);
  if (sent >= 0) {
    *written = static_cast<std::size_t>(sent);
    return 1;
  }
  if (passing(errno)) {
    BIO_set_retry_write(bio);
  }
  return 0;
}

int socketRead(BIO* bio, char* data, std::size_t length, std::size_t* got) {
  BIO_clear_retry_flags(bio);
  ssize_t received = ::recv(socketOf(bio), data, length, 0);
  if (received > 0) {
    *got = static_cast<std::size_t>(received);
    return 1;
  }
  if (received < 0 && passing(errno)) {
    BIO_set_retry_read(bio);
  }
  return 0;
}

long socketControl(BIO*, int command, long, void*) {
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

const BIO_METHOD* socketMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "collector socket");
    if (made != nullptr) {
      BIO_meth_set_write_ex(made, socketWrite);
      BIO_meth_set_read_ex(made, socketRead);
      BIO_meth_set_ctrl(made, socketControl);
    }
    return made;
  }();
  return method;
}

}  // namespace

SSL* newServerSsl(SSL_CTX* context, int fd) {
  const BIO_METHOD* method = socketMethod();
  if (method == nullptr) {
    return nullptr;
  }
  SSL* ssl = SSL_new(context);
  BIO* bio = BIO_new(method);
  if (ssl == nullptr || bio == nullptr) {
    SSL_free(ssl);
    BIO_free(bio);
    return nullptr;
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);
  SSL_set_accept_state(ssl);
  return ssl;
}

ticketKeys::ticketKeys(std::chrono::seconds period, clockFunction clock)
    : period_(period), clock_(std::move(clock)) {}

ticketKeys::~ticketKeys() {
  for (auto* slot : {&current_, &previous_}) {
    if (*slot) {
      OPENSSL_cleanse(&**slot, sizeof(slot->value()));
    }
  }
}

bool ticketKeys::rotateIfDue() {
  auto now = clock_();
  if (current_ && now - current_->made < period_) {
    return true;
  }
  key fresh;
  if (RAND_bytes(fresh.name.data(), static_cast<int>(fresh.name.size())) != 1 ||
      RAND_bytes(fresh.cipherKey.data(), static_cast<int>(fresh.cipherKey.size())) != 1 ||
      RAND_bytes(fresh.macKey.data(), static_cast<int>(fresh.macKey.size())) != 1) {
    OPENSSL_cleanse(&fresh, sizeof fresh);
    return current_.has_value() && now - current_->made < 2 * period_;
  }
  fresh.made = now;
  // A current key more than a period past its turn (the ring was not used
  // for that long) would outlive two periods as the previous one.
  if (current_ && now - current_->made < 2 * period_) {
    previous_ = current_;
  } else {
    previous_.reset();
  }
  current_ = fresh;
  OPENSSL_cleanse(&fresh, sizeof fresh);
  return true;
}

std::optional<ticketKeys::key> ticketKeys::sealing() {
  std::lock_guard lock(mu_);
  if (!rotateIfDue()) {
    return std::nullopt;
  }
  return current_;
}

std::optional<ticketKeys::opening> ticketKeys::open(const unsigned char* name) {
  std::lock_guard lock(mu_);
  rotateIfDue();
  auto now = clock_();
  for (auto* candidate : {&current_, &previous_}) {
    if (*candidate && std::memcmp((*candidate)->name.data(), name, 16) == 0 &&
        now - (*candidate)->made < 2 * period_) {
      return opening{**candidate, candidate == &previous_};
    }
  }
  return std::nullopt;
}

Result<sslContextPtr> makeServerContext(const tlsFiles& files,
                                        const std::shared_ptr<ticketKeys>& keys) {
  ERR_clear_error();
  sslContextPtr context(SSL_CTX_new(TLS_server_method()));
  if (context == nullptr) {
    return makeError("make TLS context: " + openSslReason());
  }
  SSL_CTX* ctx = context.get();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  // TLS 1.2 with forward secrecy and authenticated encryption only; TLS 1.3
  // keeps OpenSSL's suites, all of which are.
  if (SSL_CTX_set_cipher_list(ctx, "ECDHE+AESGCM:ECDHE+CHACHA20") != 1) {
    return makeError("make TLS context: " + openSslReason());
  }
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
  // An idle connection gives its buffers back: thousands of agents between
  // reports cost their sockets and little more.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_alpn_select_cb(ctx, selectProtocol, nullptr);

  // Resumption by ticket alone: nothing of a session is kept here, so
  // memory does not grow with the fleet and any context opens the tickets.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_session_id_context(ctx,
                                 reinterpret_cast<const unsigned char*>(kSessionContext.data()),
                                 static_cast<unsigned int>(kSessionContext.size()));
  SSL_CTX_set_timeout(ctx, kSessionLifetimeSeconds);
  auto* share = new std::shared_ptr<ticketKeys>(keys);
  if (SSL_CTX_set_ex_data(ctx, keysIndex(), share) != 1) {
    delete share;
    return makeError("make TLS context: " + openSslReason());
  }
  SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, sealOrOpenTicket);

  TORMEL_TRY(useCertificates(ctx, files.certificateFile));
  TORMEL_TRY(useKey(ctx, files.keyFile));
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return makeError("key " + files.keyFile + " does not match certificate " +
                     files.certificateFile);
  }
  return context;
}

}  // namespace tormel::collector
