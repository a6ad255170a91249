/*
 * Runs the client side of TLS over two in-memory BIOs and leaves the network to the caller. Bytes
 * from the server enter through feed() and are consumed by handshake() or read(); what OpenSSL
 * wants to send gathers in the other BIO until take_output() drains it. A caller therefore repeats
 * handshake(), send the output, feed the reply, until handshake() gives true, and then moves on to
 * write() and read(). The error queue belongs to the thread, not to the channel, so the calls that
 * consult it clear it first.
 */
#include "lib/tds/tls.hpp"

#include "lib/tds/packet.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace ql::tds {
namespace {

// Takes the errors off the thread's queue, oldest first, which leaves the queue empty afterwards.
// With nothing queued it falls back to a fixed text, so a message built from it does not end in a
// blank.
std::string openssl_errors() {
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        if (!text.empty()) {
            text += "; ";
        }
        text += buf;
    }
    return text.empty() ? std::string("erreur TLS inconnue") : text;
}

TdsError tls_error(std::string message) {
    return error_of(TdsError::Kind::Tls, std::move(message));
}

bool is_ip_literal(const std::string& host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

struct TlsChannel::Impl {
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    BIO* in = nullptr;   // bytes from the server; owned by ssl
    BIO* out = nullptr;  // bytes for the server; owned by ssl
    bool verifying = false;

    // Frees no BIO: SSL_free releases both, since create() hands them to ssl before the object can
    // leave it.
    ~Impl() {
        if (ssl != nullptr) {
            SSL_free(ssl);
        }
        if (ctx != nullptr) {
            SSL_CTX_free(ctx);
        }
    }

    // The failure of a TLS call: a refused certificate is named as such.
    TdsError failure(int rc) const {
        // Must run before anything empties the error queue, because SSL_get_error looks at that
        // queue as well as at rc.
        const int code = SSL_get_error(ssl, rc);
        // OpenSSL records a verification result even under SSL_VERIFY_NONE. Without this test, an
        // unrelated failure would be reported as a refused certificate to a caller who asked for
        // no check.
        if (verifying) {
            const long verify = SSL_get_verify_result(ssl);
            if (verify != X509_V_OK) {
                ERR_clear_error();
                return tls_error(
                    fmt::format("Certificat du serveur refusé : {}", X509_verify_cert_error_string(verify)));
            }
        }
        if (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
            return tls_error("Échec de la négociation TLS : fin de flux inattendue");
        }
        return tls_error(fmt::format("Échec de la négociation TLS : {}", openssl_errors()));
    }
};

TlsChannel::TlsChannel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsChannel::TlsChannel(TlsChannel&&) noexcept = default;
TlsChannel& TlsChannel::operator=(TlsChannel&&) noexcept = default;
TlsChannel::~TlsChannel() = default;

std::expected<TlsChannel, TdsError> TlsChannel::create(const TlsSettings& settings) {
    ERR_clear_error();
    auto impl = std::make_unique<Impl>();
    impl->ctx = SSL_CTX_new(TLS_client_method());
    if (impl->ctx == nullptr) {
        return std::unexpected(tls_error(fmt::format("Configuration TLS impossible : {}", openssl_errors())));
    }
    // TLS inside PRELOGIN is defined for TLS 1.2: with 1.3 the server's post-handshake
    // messages would have no agreed framing.
    SSL_CTX_set_min_proto_version(impl->ctx, TLS1_2_VERSION);
    // With minimum and maximum equal, a server that cannot speak this version fails the handshake.
    SSL_CTX_set_max_proto_version(impl->ctx, TLS1_2_VERSION);
    impl->verifying = settings.verify != TlsVerify::None;
    if (impl->verifying) {
        int ok = 1;
        // Shared roots win over ca_file. The set1 call takes its own reference on the store, so
        // the context does not depend on the settings outliving this call; it reports no result,
        // hence ok starting at 1.
        if (settings.roots) {
            SSL_CTX_set1_cert_store(impl->ctx, settings.roots.get());
        } else if (settings.ca_file.empty()) {
            ok = SSL_CTX_set_default_verify_paths(impl->ctx);
        } else {
            ok = SSL_CTX_load_verify_locations(impl->ctx, settings.ca_file.c_str(), nullptr);
        }
        if (ok != 1) {
            return std::unexpected(tls_error(
                fmt::format("Certificat CA illisible : {} ({})",
                            settings.ca_file.empty() ? std::string("racines du système") : settings.ca_file,
                            openssl_errors())));
        }
        // This mode makes the handshake itself fail on a bad certificate; otherwise the result
        // would only be recorded.
        SSL_CTX_set_verify(impl->ctx, SSL_VERIFY_PEER, nullptr);
    } else {
        SSL_CTX_set_verify(impl->ctx, SSL_VERIFY_NONE, nullptr);
    }

    // SSL_new copies the context's version limits and verification settings, so they have to be
    // set before this point.
    impl->ssl = SSL_new(impl->ctx);
    impl->in = BIO_new(BIO_s_mem());
    impl->out = BIO_new(BIO_s_mem());
    if (impl->ssl == nullptr || impl->in == nullptr || impl->out == nullptr) {
        // The BIOs do not belong to ssl yet, so ~Impl would not reach them. BIO_free accepts null,
        // which covers whichever of the allocations failed.
        BIO_free(impl->in);
        BIO_free(impl->out);
        return std::unexpected(tls_error(fmt::format("Configuration TLS impossible : {}", openssl_errors())));
    }
    SSL_set_bio(impl->ssl, impl->in, impl->out);
    SSL_set_connect_state(impl->ssl);

    const bool ip = is_ip_literal(settings.host);
    // SNI is defined for DNS names only, so an IP literal is left out of it.
    if (!settings.host.empty() && !ip) {
        SSL_set_tlsext_host_name(impl->ssl, settings.host.c_str());
    }
    // The expected name is only stored here; the comparison happens during the handshake, where a
    // mismatch surfaces through failure(). An address needs the IP variant because certificates
    // list addresses apart from DNS names.
    if (settings.verify == TlsVerify::ChainAndHost) {
        X509_VERIFY_PARAM* param = SSL_get0_param(impl->ssl);
        const int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, settings.host.c_str())
                          : X509_VERIFY_PARAM_set1_host(param, settings.host.c_str(), settings.host.size());
        if (ok != 1) {
            return std::unexpected(
                tls_error(fmt::format("Nom de serveur invalide pour TLS : {}", settings.host)));
        }
    }
    return TlsChannel(std::move(impl));
}

std::expected<bool, TdsError> TlsChannel::handshake() {
    ERR_clear_error();
    const int rc = SSL_do_handshake(impl_->ssl);
    if (rc == 1) {
        return true;
    }
    const int code = SSL_get_error(impl_->ssl, rc);
    // The usual outcome between two flights: the fed bytes are used up and the server's reply is
    // still to come. The caller has to send take_output() before waiting for it.
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        return false;
    }
    return std::unexpected(impl_->failure(rc));
}

void TlsChannel::feed(std::span<const std::uint8_t> bytes) {
    // A memory BIO grows as needed; a write to it fails only when memory runs out.
    std::size_t done = 0;
    while (done < bytes.size()) {
        // BIO_write takes an int length, so large spans are cut into pieces of at most 1 GiB: 3
        // GiB goes in as three writes.
        const int n = BIO_write(impl_->in, bytes.data() + done,
                                static_cast<int>(std::min<std::size_t>(bytes.size() - done, 1 << 30)));
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
}

std::vector<std::uint8_t> TlsChannel::take_output() {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(BIO_ctrl_pending(impl_->out)));
    if (!out.empty()) {
        const int n = BIO_read(impl_->out, out.data(), static_cast<int>(out.size()));
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    return out;
}

std::expected<void, TdsError> TlsChannel::write(std::span<const std::uint8_t> plain) {
    ERR_clear_error();
    std::size_t done = 0;
    while (done < plain.size()) {
        std::size_t written = 0;
        // The output BIO grows in memory, so there is no full socket to wait for and a result
        // other than 1 counts as failure. That includes OpenSSL asking for input because the
        // handshake is not complete. An empty span skips the loop and produces no record.
        const int rc = SSL_write_ex(impl_->ssl, plain.data() + done, plain.size() - done, &written);
        if (rc != 1) {
            return std::unexpected(tls_error(fmt::format("Envoi TLS impossible : {}", openssl_errors())));
        }
        done += written;
    }
    return {};
}

std::expected<std::size_t, TdsError> TlsChannel::read(std::vector<std::uint8_t>& out) {
    ERR_clear_error();
    std::size_t total = 0;
    std::uint8_t buf[16384];
    // Keeps reading until OpenSSL asks for more input, since one feed() may have brought several
    // records. A TLS 1.2 record carries at most 16384 bytes of plaintext, the size of buf.
    while (true) {
        std::size_t got = 0;
        const int rc = SSL_read_ex(impl_->ssl, buf, sizeof buf, &got);
        if (rc == 1) {
            out.insert(out.end(), buf, buf + got);
            total += got;
            continue;
        }
        const int code = SSL_get_error(impl_->ssl, rc);
        // The normal way out. A total of 0 means no complete record was there; the partial one
        // stays inside OpenSSL until the next feed().
        if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
            return total;
        }
        // The server's orderly close. Bytes decrypted earlier in this same call are already in
        // out, even though the count is replaced by an error.
        if (code == SSL_ERROR_ZERO_RETURN) {
            return std::unexpected(error_of(TdsError::Kind::Io, "Le serveur a fermé la connexion"));
        }
        return std::unexpected(tls_error(fmt::format("Réception TLS impossible : {}", openssl_errors())));
    }
}

void TlsChannel::close() {
    ERR_clear_error();
    // Only writes the notification into the output BIO, so the caller must still send
    // take_output(). The server's answer is not awaited, and the queue is cleared again so that a
    // failure here leaves nothing behind.
    SSL_shutdown(impl_->ssl);
    ERR_clear_error();
}

}  // namespace ql::tds
