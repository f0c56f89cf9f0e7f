/*
 * Reads what a regular file has to pass on and puts it on the open file that will replace it. The
 * owner and group come from the caller's status, the access ACL and the user.* attributes from the
 * file itself. Giving them back takes two calls, because ownership goes on before the content is
 * written and the attributes after it. The ACL is not copied as read: it is first rewritten at
 * byte level to match the mode the new file is to have.
 */
#include "core/fs/kept_attributes.hpp"

#include <cstdint>

#include "core/sys/file_attributes.hpp"

namespace vss::core {

namespace {

// The form of a POSIX ACL attribute: a 32-bit version (2), then entries of a 16-bit tag,
// 16-bit permissions and a 32-bit id, all little-endian.
constexpr std::uint32_t ACL_VERSION = 2;
constexpr std::size_t ACL_HEADER = 4;
constexpr std::size_t ACL_ENTRY = 8;
constexpr std::uint16_t ACL_USER_OBJ = 0x01;
constexpr std::uint16_t ACL_GROUP_OBJ = 0x04;
constexpr std::uint16_t ACL_MASK = 0x10;
constexpr std::uint16_t ACL_OTHER = 0x20;

// Goes through unsigned char so that a byte of 0x80 or more is not sign-extended over the higher
// ones. There is no bounds check: the caller makes sure that `at + width` lies inside `bytes`.
std::uint32_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    }
    return value;
}

bool is_kept_attribute(std::string_view name) { return name == ACCESS_ACL_ATTRIBUTE || name.starts_with("user."); }

// A file system, or a file, that keeps no such attribute.
bool not_kept_here(const sys::SysError& err) { return err.err == ENOTSUP || err.err == ENODATA; }

}  // namespace

sys::SysResult<KeptAttributes> read_kept_attributes(int dirfd, const std::string& name, const struct stat& st,
                                                    std::string_view shown) {
    KeptAttributes kept{st.st_uid, st.st_gid, {}, {}};
    auto attributes = sys::extended_attributes_at(dirfd, name, is_kept_attribute, shown);
    if (!attributes) {
        // The owner and group in `st` were read earlier, so they are still handed back.
        if (attributes.error().not_found()) return kept;
        return std::unexpected(attributes.error());
    }
    for (auto& [attribute, value] : *attributes) {
        if (attribute == ACCESS_ACL_ATTRIBUTE) {
            kept.access_acl = std::move(value);
        } else {
            kept.user_attributes.emplace_back(std::move(attribute), std::move(value));
        }
    }
    return kept;
}

sys::SysResult<void> give_kept_owner(int fd, const KeptAttributes& kept, std::string_view shown) {
    auto st = sys::fstat(fd, shown);
    if (!st) return std::unexpected(st.error());
    // Nothing is asked of the system when both already match, the usual case for a user rewriting
    // their own file.
    if (st->st_uid == kept.owner && st->st_gid == kept.group) return {};
    auto both = sys::give_made_entry(fd, kept.owner, kept.group, shown);
    if (both || both.error().err != EPERM) return both;
    // Not allowed to give the file away: the group alone, where this process is in it.
    if (st->st_uid == kept.owner || st->st_gid == kept.group) return {};
    // An owner of -1 tells chown to leave the owner alone. EPERM is swallowed here too, so success
    // does not prove that the ownership changed.
    auto group = sys::give_made_entry(fd, static_cast<uid_t>(-1), kept.group, shown);
    if (!group && group.error().err != EPERM) return group;
    return {};
}

sys::SysResult<void> give_kept_attributes(int fd, const KeptAttributes& kept, mode_t mode, std::string_view shown) {
    const std::string acl_name(ACCESS_ACL_ATTRIBUTE);
    if (!kept.access_acl.empty()) {
        // Setting this attribute also changes the file's mode bits, so the old file's entries, set
        // as they were read, could open the new file wider than `mode` until the caller's fchmod.
        auto set = sys::set_extended_attribute(fd, acl_name, access_acl_for_mode(kept.access_acl, mode), shown);
        if (!set && !not_kept_here(set.error())) return set;
    } else {
        // A file that had none takes none from its directory's default ACL either, which
        // would let in an account the old file kept out.
        auto inherited = sys::has_extended_attribute(fd, acl_name, shown);
        if (!inherited) return std::unexpected(inherited.error());
        if (*inherited) {
            auto removed = sys::remove_extended_attribute(fd, acl_name, shown);
            if (!removed && !not_kept_here(removed.error())) return removed;
        }
    }
    for (const auto& [attribute, value] : kept.user_attributes) {
        auto set = sys::set_extended_attribute(fd, attribute, value, shown);
        if (!set && !not_kept_here(set.error())) return set;
    }
    return {};
}

std::string access_acl_for_mode(std::string_view acl, mode_t mode) {
    std::string out(acl);
    // The size test comes first because reading the version needs four bytes. A 28-byte value is a
    // header and three entries and goes on; one of 30 bytes comes back as it is.
    if (acl.size() < ACL_HEADER || (acl.size() - ACL_HEADER) % ACL_ENTRY != 0 ||
        little_endian(acl, 0, 4) != ACL_VERSION) {
        return out;
    }
    // A mask may stand after the owning group's entry, so the whole list is searched before any
    // entry is changed.
    bool has_mask = false;
    for (std::size_t at = ACL_HEADER; at < acl.size(); at += ACL_ENTRY) {
        has_mask = has_mask || little_endian(acl, at, 2) == ACL_MASK;
    }
    for (std::size_t at = ACL_HEADER; at < acl.size(); at += ACL_ENTRY) {
        const std::uint32_t tag = little_endian(acl, at, 2);
        // With mode 0640 and a mask present, the owner entry gets 6, the mask 4 and the other
        // entry 0. Named users and groups, and here the owning group, keep a shift of -1 and their
        // old permissions.
        int shift = -1;
        if (tag == ACL_USER_OBJ) shift = 6;
        if (tag == ACL_MASK || (tag == ACL_GROUP_OBJ && !has_mask)) shift = 3;
        if (tag == ACL_OTHER) shift = 0;
        if (shift < 0) continue;
        out[at + 2] = static_cast<char>((mode >> shift) & 07);
        out[at + 3] = 0;
    }
    return out;
}

}  // namespace vss::core
