#pragma once
// SHA-256 (libcrypto) and the program's one text form of a digest:
// "sha256:" followed by 64 lower-case hexadecimal digits.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/provider_error.hpp"
#include "core/json/value.hpp"
#include "core/sys/sys.hpp"

namespace vss::core {

using Sha256Bytes = std::array<std::uint8_t, 32>;

inline constexpr std::string_view DIGEST_PREFIX = "sha256:";

// Incremental SHA-256. Owns its libcrypto context.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void update(std::string_view bytes);
    void update(const void* data, std::size_t size);
    Sha256Bytes finish();
    std::string finish_text();
    // Starts a new digest in the same context (after finish, or to drop what was fed).
    void restart();

private:
    struct Context;
    std::unique_ptr<Context> ctx_;
};

std::string digest_text(const Sha256Bytes& bytes);
std::string lower_hex(std::string_view bytes);
// True for "sha256:" and 64 lower-case hexadecimal digits.
bool is_digest_text(std::string_view text);

std::string sha256_digest_text(std::string_view bytes);

// Digest of a file's content, links followed; "cannot open {}" / "cannot read {}",
// state_unavailable, the system error text as source.
Result<std::string> hash_file_sha256(const std::string& path);

// Digest of what is left to read from an open descriptor, streamed through one 64 KiB
// buffer (one per thread); the error is the failed read. With the `size` a status of a
// regular file gave, a short read that ends there is taken as the end.
sys::SysResult<std::string> hash_descriptor_sha256(int fd, std::string_view shown,
                                                   std::optional<std::uint64_t> size = std::nullopt);

// SHA-256 over the tag, one zero byte, then the canonical JSON of the value.
Result<std::string> tagged_canonical_digest(std::string_view tag, const json::Value& value);

// Feeds one framed part: the part's length as an unsigned 64-bit big-endian number, then
// its bytes. Framing keeps any sequence of parts apart from every other sequence.
void digest_update_framed(Sha256& state, std::string_view bytes);

// The 8 bytes of a number, most significant first (4 for the 32-bit form).
std::string big_endian_u64(std::uint64_t value);
std::string big_endian_u32(std::uint32_t value);

// SHA-256 over a sequence of byte strings, the tag first, each framed as above.
std::string framed_digest(std::string_view tag, std::initializer_list<std::string_view> parts);

// CRC-32 of ISO-HDLC (zip, gzip).
std::uint32_t crc32_ieee(std::string_view bytes);

}  // namespace vss::core
