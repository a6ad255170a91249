/*
 * Builds the client's PRELOGIN payload and reads the server's. Both share one form: a table of
 * five-byte entries closed by 0xFF, each pointing to its data by an offset counted from the start
 * of the payload. The encoder collects the options first, since the offsets depend on how many
 * there are, then writes the table and the data. The parser walks the table once, checks each
 * entry's bounds before looking at its token, and stops at the first error.
 */
#include "lib/tds/prelogin.hpp"

#include "lib/tds/packet.hpp"

#include <cstring>

namespace ql::tds {
namespace {

// First byte of a table entry. The parser acts on ENCRYPTION, FEDAUTHREQUIRED and NONCE and passes
// over other tokens once their bounds are checked.
constexpr std::uint8_t OPT_VERSION = 0x00;
constexpr std::uint8_t OPT_ENCRYPTION = 0x01;
constexpr std::uint8_t OPT_INSTOPT = 0x02;
constexpr std::uint8_t OPT_THREADID = 0x03;
constexpr std::uint8_t OPT_MARS = 0x04;
constexpr std::uint8_t OPT_FEDAUTHREQUIRED = 0x06;
constexpr std::uint8_t OPT_NONCE = 0x07;
constexpr std::uint8_t OPT_TERMINATOR = 0xFF;

// For a table that stops early: an empty reply, an entry cut short or no terminator.
TdsError truncated() {
    return error_of(TdsError::Kind::Protocol, "Réponse du serveur tronquée");
}
// For a complete entry whose data lies outside the reply or has a length or value its option does
// not allow.
TdsError unreadable() {
    return error_of(TdsError::Kind::Protocol, "Réponse PRELOGIN du serveur illisible");
}

}  // namespace

std::vector<std::uint8_t> encode_prelogin(const PreloginRequest& request) {
    struct Option {
        std::uint8_t token;
        std::vector<std::uint8_t> data;
    };
    std::vector<Option> options;
    options.push_back({OPT_VERSION, {request.version.begin(), request.version.end()}});
    options.push_back({OPT_ENCRYPTION, {static_cast<std::uint8_t>(request.encryption)}});
    std::vector<std::uint8_t> instance(request.instance.begin(), request.instance.end());
    instance.push_back(0x00);  // the instance name is a NUL-terminated byte string
    options.push_back({OPT_INSTOPT, std::move(instance)});
    const std::uint32_t tid = request.thread_id;
    // Big-endian, like every number of this message.
    options.push_back({OPT_THREADID,
                       {static_cast<std::uint8_t>(tid >> 24), static_cast<std::uint8_t>(tid >> 16),
                        static_cast<std::uint8_t>(tid >> 8), static_cast<std::uint8_t>(tid)}});
    options.push_back({OPT_MARS, {static_cast<std::uint8_t>(request.mars ? 1 : 0)}});
    // Unset and false differ: false still sends the option with a 0 byte, while unset leaves the
    // entry out and shifts the offsets by five.
    if (request.fedauth_required) {
        options.push_back(
            {OPT_FEDAUTHREQUIRED, {static_cast<std::uint8_t>(*request.fedauth_required ? 1 : 0)}});
    }

    std::vector<std::uint8_t> out;
    // Data begins after five bytes for each entry and one for the terminator: 31 with six options,
    // 26 with five.
    std::size_t offset = options.size() * 5 + 1;
    for (const auto& opt : options) {
        out.push_back(opt.token);
        out.push_back(static_cast<std::uint8_t>(offset >> 8));
        out.push_back(static_cast<std::uint8_t>(offset & 0xFF));
        out.push_back(static_cast<std::uint8_t>(opt.data.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(opt.data.size() & 0xFF));
        // The running offset assumes that the data follows in table order without gaps, so the
        // second loop must go through the options in the same order.
        offset += opt.data.size();
    }
    out.push_back(OPT_TERMINATOR);
    for (const auto& opt : options) {
        out.insert(out.end(), opt.data.begin(), opt.data.end());
    }
    return out;
}

std::expected<PreloginReply, TdsError> parse_prelogin(std::span<const std::uint8_t> reply) {
    if (reply.empty()) {
        return std::unexpected(truncated());
    }
    PreloginReply out;
    std::size_t pos = 0;
    while (true) {
        // The table must end with 0xFF; running out of bytes first means that the reply was cut.
        if (pos >= reply.size()) {
            return std::unexpected(truncated());
        }
        const std::uint8_t token = reply[pos];
        if (token == OPT_TERMINATOR) {
            break;
        }
        // Guards the four reads below. pos is less than the size here, so the subtraction cannot
        // wrap.
        if (reply.size() - pos < 5) {
            return std::unexpected(truncated());
        }
        const std::size_t offset = (static_cast<std::size_t>(reply[pos + 1]) << 8) | reply[pos + 2];
        const std::size_t length = (static_cast<std::size_t>(reply[pos + 3]) << 8) | reply[pos + 4];
        pos += 5;
        // Both values are at most 65535, so the sum cannot overflow. Data that ends exactly at the
        // end of the reply is accepted, as is an empty range there.
        if (offset + length > reply.size()) {
            return std::unexpected(unreadable());
        }
        const auto data = reply.subspan(offset, length);
        switch (token) {
            case OPT_ENCRYPTION:
                // Only the first byte is used; a longer value is accepted.
                if (data.empty()) {
                    return std::unexpected(unreadable());
                }
                // Any other byte is kept as is and refused by the caller's negotiation.
                out.encryption = static_cast<Encryption>(data[0]);
                break;
            case OPT_FEDAUTHREQUIRED:
                // The size is tested first, so data[0] is never read from an empty span.
                if (data.size() != 1 || data[0] >= 2) {
                    return std::unexpected(unreadable());
                }
                out.fedauth_required = data[0];
                break;
            case OPT_NONCE:
                if (data.size() != 32) {
                    return std::unexpected(unreadable());
                }
                // The array must exist before memcpy writes into it; emplace() also replaces the
                // nonce of an earlier entry.
                out.nonce.emplace();
                std::memcpy(out.nonce->data(), data.data(), 32);
                break;
            default:
                break;  // version, instance, thread id, MARS: nothing to act on
        }
    }
    // Options the server left out remain nullopt, so a reply of just 0xFF succeeds with nothing
    // set.
    return out;
}

}  // namespace ql::tds
