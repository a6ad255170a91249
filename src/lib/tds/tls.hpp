// TLS as TDS carries it: an OpenSSL client over memory buffers, so the caller decides
// whether records travel inside PRELOGIN packets (the handshake) or bare on the socket.
#pragma once

#include "lib/tds/errors.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct x509_store_st;  // OpenSSL's X509_STORE

namespace ql::tds {

// How the server's certificate is checked.
enum class TlsVerify {
    None,          // accepted as it is
    Chain,         // must chain to the CA file, or to the system's roots without one
    ChainAndHost,  // and must name the host
};

struct TlsSettings {
    TlsVerify verify = TlsVerify::None;
    std::string ca_file;  // PEM; empty: the system's trusted roots
    std::string host;     // server name for SNI and the host check
    // Roots loaded once and shared between channels; when set, used instead of ca_file.
    std::shared_ptr<x509_store_st> roots;
};

class TlsChannel {
public:
    [[nodiscard]] static std::expected<TlsChannel, TdsError> create(const TlsSettings& settings);

    TlsChannel(TlsChannel&&) noexcept;
    TlsChannel& operator=(TlsChannel&&) noexcept;
    ~TlsChannel();

    // Advances the handshake with the bytes fed so far: true once it is complete.
    // Its output (to send) waits in take_output().
    [[nodiscard]] std::expected<bool, TdsError> handshake();

    // Encrypted bytes received from the server.
    void feed(std::span<const std::uint8_t> bytes);
    // Encrypted bytes to send to the server (empties the buffer).
    [[nodiscard]] std::vector<std::uint8_t> take_output();

    // Encrypts application data; the records wait in take_output().
    [[nodiscard]] std::expected<void, TdsError> write(std::span<const std::uint8_t> plain);
    // Appends every byte that can be decrypted from what was fed; gives how many.
    // A close notification from the server is an input/output error.
    [[nodiscard]] std::expected<std::size_t, TdsError> read(std::vector<std::uint8_t>& out);

    // Queues a close notification (best effort).
    void close();

private:
    struct Impl;
    explicit TlsChannel(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace ql::tds
