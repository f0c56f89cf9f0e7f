#include "core/digest/sha256.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdlib>
#include <memory>

#include "core/json/writer.hpp"
#include "core/sys/sys.hpp"

namespace vss::core {

namespace {
constexpr std::size_t DIGEST_BUFFER_BYTES = 65536;
}  // namespace

struct Sha256::Context {
    EVP_MD_CTX* md = nullptr;
    ~Context() { EVP_MD_CTX_free(md); }
};

namespace {

// Fetched once for the process: naming the digest on every initialisation makes the
// library look it up, under its locks, for every file of a tree.
const EVP_MD* sha256_method() {
    static EVP_MD* const method = [] {
        // Started without its configuration file: the built-in digest is all this program
        // uses, and reading and parsing that file costs more than a small file's digest.
        OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
        return EVP_MD_fetch(nullptr, "SHA256", nullptr);
    }();
    return method;
}

}  // namespace

Sha256::Sha256() : ctx_(std::make_unique<Context>()) {
    // The library is started, without its configuration, before its first allocation.
    (void)sha256_method();
    ctx_->md = EVP_MD_CTX_new();
    // Allocation failure of a few bytes leaves nothing sensible to do.
    if (!ctx_->md) std::abort();
    restart();
}

void Sha256::restart() {
    // A missing built-in digest leaves nothing sensible to do either.
    const EVP_MD* method = sha256_method();
    if (!method || EVP_DigestInit_ex(ctx_->md, method, nullptr) != 1) std::abort();
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, std::size_t size) {
    if (size) EVP_DigestUpdate(ctx_->md, data, size);
}

void Sha256::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

Sha256Bytes Sha256::finish() {
    Sha256Bytes out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_->md, out.data(), &len);
    return out;
}

std::string Sha256::finish_text() { return digest_text(finish()); }

namespace {

// Writes the two hex digits of each byte from `out` on (2 * size bytes).
void write_lower_hex(std::string_view bytes, char* out) {
    static constexpr char HEX[] = "0123456789abcdef";
    for (unsigned char c : bytes) {
        *out++ = HEX[c >> 4];
        *out++ = HEX[c & 0xF];
    }
}

}  // namespace

std::string lower_hex(std::string_view bytes) {
    std::string out(bytes.size() * 2, '\0');
    write_lower_hex(bytes, out.data());
    return out;
}

std::string digest_text(const Sha256Bytes& bytes) {
    // One allocation of the final size: this runs once per file of every tree measured.
    std::string out(DIGEST_PREFIX.size() + bytes.size() * 2, '\0');
    out.replace(0, DIGEST_PREFIX.size(), DIGEST_PREFIX);
    write_lower_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                    out.data() + DIGEST_PREFIX.size());
    return out;
}

bool is_digest_text(std::string_view text) {
    if (text.size() != DIGEST_PREFIX.size() + 64 || !text.starts_with(DIGEST_PREFIX)) return false;
    for (char c : text.substr(DIGEST_PREFIX.size())) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string sha256_digest_text(std::string_view bytes) {
    Sha256 h;
    h.update(bytes);
    return h.finish_text();
}

Result<std::string> hash_file_sha256(const std::string& path) {
    auto fd = sys::open(path, O_RDONLY | O_CLOEXEC);
    if (!fd) return fail(ProviderErrorKind::state_unavailable, "cannot open " + path, fd.error().text());
    auto digest = hash_descriptor_sha256(fd->get(), path);
    if (!digest) return fail(ProviderErrorKind::state_unavailable, "cannot read " + path, digest.error().text());
    return std::move(*digest);
}

sys::SysResult<std::string> hash_descriptor_sha256(int fd, std::string_view shown, std::optional<std::uint64_t> size) {
    // One buffer and one digest context per thread, kept: a fresh 64 KiB and a new
    // context for every small file of a large tree would cost more than reading it.
    thread_local std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(DIGEST_BUFFER_BYTES);
    thread_local Sha256 h;
    h.restart();
    std::uint64_t total = 0;
    while (true) {
        VSS_TRY(std::size_t n, sys::read(fd, buffer.get(), DIGEST_BUFFER_BYTES, shown));
        if (n == 0) return h.finish_text();
        h.update(buffer.get(), n);
        total += n;
        // A regular file's read comes back short only at its end; ending where its status
        // said saves the read that would return nothing.
        if (size && n < DIGEST_BUFFER_BYTES && total == *size) return h.finish_text();
    }
}

Result<std::string> tagged_canonical_digest(std::string_view tag, const json::Value& value) {
    std::string body;
    VSS_TRY_VOID(json::encode_canonical_json(value, body));
    Sha256 h;
    h.update(tag);
    h.update(std::string_view("\0", 1));
    h.update(body);
    return h.finish_text();
}

std::string big_endian_u64(std::uint64_t value) {
    std::string out(8, '\0');
    for (int i = 7; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xFF);
        value >>= 8;
    }
    return out;
}

std::string big_endian_u32(std::uint32_t value) { return big_endian_u64(value).substr(4); }

void digest_update_framed(Sha256& state, std::string_view bytes) {
    state.update(big_endian_u64(bytes.size()));
    state.update(bytes);
}

std::string framed_digest(std::string_view tag, std::initializer_list<std::string_view> parts) {
    Sha256 h;
    digest_update_framed(h, tag);
    for (std::string_view p : parts) digest_update_framed(h, p);
    return h.finish_text();
}

std::uint32_t crc32_ieee(std::string_view bytes) {
    uLong crc = ::crc32(0L, Z_NULL, 0);
    // zlib takes lengths as uInt; feed large buffers in pieces.
    const auto* p = reinterpret_cast<const Bytef*>(bytes.data());
    std::size_t left = bytes.size();
    while (left) {
        uInt chunk = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
        crc = ::crc32(crc, p, chunk);
        p += chunk;
        left -= chunk;
    }
    return static_cast<std::uint32_t>(crc);
}

}  // namespace vss::core
