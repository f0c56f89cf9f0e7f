#include "protocol/bundle/bundle_zip.hpp"

#include <algorithm>

#include "core/digest/crc32_ranges.hpp"
#include "core/json/utf8.hpp"
#include "protocol/bundle/quoted_text.hpp"

namespace vss::protocol {

namespace {

using core::ProviderErrorCode;

constexpr std::uint32_t END_RECORD_SIGNATURE = 0x06054b50;
constexpr std::uint32_t CENTRAL_SIGNATURE = 0x02014b50;
constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034b50;
constexpr std::uint64_t END_RECORD_SIZE = 22;
constexpr std::uint64_t CENTRAL_ENTRY_SIZE = 46;
constexpr std::uint64_t LOCAL_HEADER_SIZE = 30;
constexpr std::uint8_t UNIX_CREATOR = 3;

std::unexpected<core::WireRefusal> format_refusal(std::string detail) {
    return core::refuse(ProviderErrorCode::unsupported_bundle_format, std::move(detail));
}

std::string member_text(std::string_view before, std::string_view name, std::string_view after) {
    std::string text(before);
    text += quoted_form(name);
    text += after;
    return text;
}

// Little-endian fields; every read is checked against the end of the artifact first.
class Fields {
public:
    explicit Fields(std::string_view bytes) : bytes_(bytes) {}

    core::WireResult<std::uint16_t> u16(std::uint64_t offset) const {
        if (!fits(offset, 2)) return format_refusal("the artifact is truncated");
        return static_cast<std::uint16_t>(byte(offset) | byte(offset + 1) << 8);
    }

    core::WireResult<std::uint32_t> u32(std::uint64_t offset) const {
        if (!fits(offset, 4)) return format_refusal("the artifact is truncated");
        return byte(offset) | byte(offset + 1) << 8 | byte(offset + 2) << 16 | byte(offset + 3) << 24;
    }

private:
    std::string_view bytes_;

    bool fits(std::uint64_t offset, std::uint64_t width) const {
        return offset <= bytes_.size() && width <= bytes_.size() - offset;
    }
    std::uint32_t byte(std::uint64_t offset) const {
        return static_cast<std::uint8_t>(bytes_[static_cast<std::size_t>(offset)]);
    }
};

// The end-of-central-directory record; returns the entry count and the directory offset.
struct EndRecord {
    std::uint16_t total = 0;
    std::uint32_t directory_offset = 0;
};

core::WireResult<EndRecord> read_end_record(std::string_view artifact) {
    const std::uint64_t length = artifact.size();
    if (length < END_RECORD_SIZE) return format_refusal("the artifact is too short to be a ZIP");
    const std::uint64_t at = length - END_RECORD_SIZE;
    Fields f(artifact);
    VSS_TRY(std::uint32_t signature, f.u32(at));
    if (signature != END_RECORD_SIGNATURE) {
        return format_refusal("the artifact does not end with a comment-free end-of-central-directory record");
    }
    VSS_TRY(std::uint32_t disks, f.u32(at + 4));
    if (disks != 0) return format_refusal("a bundle is a single-disk archive");
    VSS_TRY(std::uint16_t on_disk, f.u16(at + 8));
    VSS_TRY(std::uint16_t total, f.u16(at + 10));
    if (on_disk != total) return format_refusal("the central directory spans disks");
    VSS_TRY(std::uint16_t comment_length, f.u16(at + 20));
    if (comment_length != 0) return format_refusal("a bundle carries no archive comment");
    VSS_TRY(std::uint32_t directory_offset, f.u32(at + 16));
    return EndRecord{total, directory_offset};
}

// One central entry at `at`, `index` counting from 0, with every rule but the CRC's.
struct CentralEntry {
    BundleMember member;
    std::uint32_t recorded_crc = 0;
    std::uint64_t next = 0;  // where the next entry starts
};

core::WireResult<CentralEntry> read_central_entry(std::string_view artifact, std::uint64_t at, std::size_t index) {
    Fields f(artifact);
    VSS_TRY(std::uint32_t signature, f.u32(at));
    if (signature != CENTRAL_SIGNATURE) {
        return format_refusal("central directory entry " + std::to_string(index) + " is malformed");
    }
    VSS_TRY(std::uint16_t made_by, f.u16(at + 4));
    if ((made_by >> 8) != UNIX_CREATOR) return format_refusal("every bundle member is written by a Unix creator");
    VSS_TRY(std::uint16_t flags, f.u16(at + 8));
    if (flags != 0) return format_refusal("a bundle member sets no general-purpose flags");
    VSS_TRY(std::uint16_t method, f.u16(at + 10));
    if (method != 0) return format_refusal("a bundle member is stored, never compressed");
    VSS_TRY(std::uint16_t time, f.u16(at + 12));
    VSS_TRY(std::uint16_t date, f.u16(at + 14));
    VSS_TRY_VOID(check_pinned_timestamp(time, date));
    VSS_TRY(std::uint32_t crc, f.u32(at + 16));
    VSS_TRY(std::uint32_t compressed, f.u32(at + 20));
    VSS_TRY(std::uint32_t uncompressed, f.u32(at + 24));
    if (compressed != uncompressed) return format_refusal("a stored member's two sizes disagree");
    VSS_TRY(std::uint16_t name_length, f.u16(at + 28));
    VSS_TRY(std::uint16_t extra_length, f.u16(at + 30));
    VSS_TRY(std::uint16_t comment_length, f.u16(at + 32));
    if (extra_length != 0 || comment_length != 0) {
        return format_refusal("a bundle member carries no extra or comment field");
    }
    VSS_TRY(std::uint32_t external, f.u32(at + 38));
    VSS_TRY(std::uint32_t local_offset, f.u32(at + 42));
    VSS_TRY(std::string name, read_member_name(artifact, at + CENTRAL_ENTRY_SIZE, name_length));
    VSS_TRY(std::string_view bytes, read_local_member(artifact, local_offset, name, compressed));
    CentralEntry entry{BundleMember{std::move(name), bytes, std::nullopt}, crc, at + CENTRAL_ENTRY_SIZE + name_length};
    auto mode = static_cast<std::uint16_t>((external >> 16) & 07777);
    if (mode != 0) entry.member.mode = mode;
    return entry;
}

// The first entry, in directory order, whose bytes do not match its recorded CRC.
std::optional<std::size_t> first_crc_mismatch(std::string_view artifact, const BundleArchive& members,
                                              const std::vector<std::uint32_t>& recorded) {
    std::vector<core::ByteRange> ranges;
    ranges.reserve(members.size());
    for (const BundleMember& m : members) {
        ranges.push_back(core::ByteRange{static_cast<std::size_t>(m.bytes.data() - artifact.data()), m.bytes.size()});
    }
    const std::vector<std::uint32_t> actual = core::crc32_of_ranges(artifact, ranges);
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (actual[i] != recorded[i]) return i;
    }
    return std::nullopt;
}

}  // namespace

core::WireResult<BundleArchive> read_bundle_zip(std::string_view artifact) {
    VSS_TRY(EndRecord end, read_end_record(artifact));
    BundleArchive members;
    std::vector<std::uint32_t> recorded_crcs;
    // Every entry takes at least its fixed 46 bytes, so a count the artifact cannot hold
    // does not decide how much is reserved.
    const std::size_t room = std::min<std::size_t>(end.total, artifact.size() / CENTRAL_ENTRY_SIZE);
    members.reserve(room);
    recorded_crcs.reserve(room);
    // The CRCs are checked together once the entries are read, each byte once however the
    // entries overlap; a mismatch is still reported ahead of any fault of a later entry.
    std::optional<core::WireRefusal> later_fault;
    std::uint64_t at = end.directory_offset;
    for (std::size_t index = 0; index < end.total; ++index) {
        auto entry = read_central_entry(artifact, at, index);
        if (!entry) {
            later_fault = std::move(entry).error();
            break;
        }
        members.push_back(std::move(entry->member));
        recorded_crcs.push_back(entry->recorded_crc);
        at = entry->next;
    }
    if (auto mismatch = first_crc_mismatch(artifact, members, recorded_crcs)) {
        return core::refuse(ProviderErrorCode::digest_mismatch,
                            member_text("member ", members[*mismatch].name, " does not match its recorded CRC"));
    }
    if (later_fault) return std::unexpected(std::move(*later_fault));
    return members;
}

core::WireResult<std::string> read_member_name(std::string_view artifact, std::uint64_t offset,
                                               std::uint64_t length) {
    if (offset > artifact.size() || length > artifact.size() - offset) {
        return format_refusal("a member name runs past the end of the artifact");
    }
    std::string_view name = artifact.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
    if (!core::json::is_valid_utf8(name)) return format_refusal("a member name is not valid UTF-8");
    return std::string(name);
}

core::WireResult<void> check_pinned_timestamp(std::uint16_t dos_time, std::uint16_t dos_date) {
    if (dos_time == PINNED_DOS_TIME && dos_date == PINNED_DOS_DATE) return {};
    return format_refusal(
        "a bundle member's timestamp is pinned to 1980-01-01T00:00:00; a local clock in the archive would make "
        "the same input produce different bytes");
}

core::WireResult<std::string_view> read_local_member(std::string_view artifact, std::uint64_t offset,
                                                     std::string_view central_name, std::uint64_t size) {
    Fields f(artifact);
    VSS_TRY(std::uint32_t signature, f.u32(offset));
    if (signature != LOCAL_SIGNATURE) return format_refusal(member_text("member ", central_name, " has no local header"));
    VSS_TRY(std::uint16_t method, f.u16(offset + 8));
    if (method != 0) return format_refusal(member_text("member ", central_name, " is compressed"));
    VSS_TRY(std::uint16_t time, f.u16(offset + 10));
    VSS_TRY(std::uint16_t date, f.u16(offset + 12));
    VSS_TRY_VOID(check_pinned_timestamp(time, date));
    VSS_TRY(std::uint16_t name_length, f.u16(offset + 26));
    VSS_TRY(std::uint16_t extra_length, f.u16(offset + 28));
    if (extra_length != 0) return format_refusal(member_text("member ", central_name, " carries a local extra field"));
    VSS_TRY(std::string local_name, read_member_name(artifact, offset + LOCAL_HEADER_SIZE, name_length));
    if (local_name != central_name) {
        return format_refusal(member_text("member ", central_name, " is named differently in its local header"));
    }
    const std::uint64_t data = offset + LOCAL_HEADER_SIZE + name_length;
    if (data > artifact.size() || size > artifact.size() - data) {
        return format_refusal(member_text("member ", central_name, " is truncated"));
    }
    return artifact.substr(static_cast<std::size_t>(data), static_cast<std::size_t>(size));
}

}  // namespace vss::protocol
