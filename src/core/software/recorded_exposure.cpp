/*
 * Compares what stands in a prefix with what its receipts say was installed, and finds the first
 * path that differs. The names in bin are handled by slot: 0 is the command, 1 the version file, 2
 * the manifest, and the arrays here share that index. recorded_exposure stamps the slots, lets one
 * of them name a version, and derives from its receipt what each slot should hold.
 * first_recorded_difference looks at the requested version's tree, then at bin, then at the
 * exposed version's tree. The error builders at the end put such a difference into words.
 */
#include "core/software/recorded_exposure.hpp"

#include "core/digest/sha256.hpp"
#include "core/fs/path.hpp"
#include "core/software/exposure_manifest.hpp"
#include "core/software/installed_version.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/receipt.hpp"
#include "core/software/software_error.hpp"
#include "core/software/stable_file.hpp"
#include "core/software/software_records.hpp"
#include "core/text/shell_word.hpp"
#include "core/software/stage_digest.hpp"

namespace vss::core::software {

namespace {

// What the records give each exposure name of `version`, by its receipt.
RecordedExposure expected_exposure(const std::string& prefix_path, const std::string& version,
                                   const Receipt& receipt) {
    // Everything here comes from the receipt and the prefix path; bin is not read, so the result
    // can be held against whatever is found there.
    RecordedExposure expected;
    expected.version = version;
    // Kept in two forms: the full path is what the command's link should lead to, and the path
    // relative to the prefix lets link_from_former_path recognise a link made when the prefix
    // stood elsewhere.
    const std::string executable = exposure_executable_path(version, receipt.member);
    expected.executable_path = join_path(prefix_path, executable);
    expected.executable = normalized_path(executable);
    const std::string member = normalized_path(receipt.member);
    // Looks for the member among the entries that are files. If there is none, executable_digest
    // stays empty, the manifest digest below does too, and then neither a copied executable nor a
    // manifest can count as recorded.
    for (const Entry& entry : receipt.entries) {
        if (entry.kind == EntryKind::file && normalized_path(entry.path) == member) {
            expected.executable_digest = "sha256:" + entry.payload;
        }
    }
    expected.version_digest = sha256_digest_text(version);
    // The digest covers the manifest's whole encoded text, so a file that says the same with other
    // spacing does not match.
    if (expected.executable_digest) {
        expected.manifest_digest =
            sha256_digest_text(encode_exposure_manifest({1, version, executable, *expected.executable_digest}));
    }
    return expected;
}

}  // namespace

// Whether one slot's stamp is what the records give. A digest that could not be derived makes the
// answer false; it does not match an unknown.
bool stamp_as_recorded(const RecordedExposure& expected, std::size_t slot, const Stamp& stamp) {
    switch (slot) {
        case 0:
            // A link is judged by its target's text and is not followed. Both sides are
            // normalised, so two spellings of one path agree.
            if (stamp.link) return normalized_path(stamp.content) == normalized_path(expected.executable_path);
            // The command may also be a regular file, as long as its bytes are those of the
            // recorded executable.
            return expected.executable_digest && stamp.content == *expected.executable_digest;
        case 1: return !stamp.link && stamp.content == expected.version_digest;
        case 2: return !stamp.link && expected.manifest_digest && stamp.content == *expected.manifest_digest;
        default: return false;
    }
}

// With "1.2.0/run" recorded, a link to "/old/place/1.2.0/run" passes. "/old/x1.2.0/run" fails
// because the tail starts with a slash, and "/1.2.0/run" fails because no prefix is left before
// the tail. The link's correct present target passes too, so only after stamp_as_recorded has said
// no does this tell a former path.
bool link_from_former_path(const RecordedExposure& recorded, std::size_t slot, const Stamp& stamp) {
    if (slot != 0 || !stamp.link || !stamp.content.starts_with('/') || recorded.executable.empty()) return false;
    const std::string target = normalized_path(stamp.content);
    const std::string tail = "/" + recorded.executable;
    return target.size() > tail.size() && target.ends_with(tail);
}

namespace {

// The version may be text read from bin, so it has to be a plain name before a record key is
// formed from it. Any other text names no version and is not an error.
Result<std::optional<Receipt>> receipt_named(int prefix_fd, std::string_view command, std::string_view version) {
    if (!is_plain_name(version)) return std::optional<Receipt>();
    return read_software_record(prefix_fd, command, version);
}

// Carries the receipt along, so that the caller can derive the expected contents without reading
// the store again.
struct NamedVersion {
    std::string version;
    Receipt receipt;
};

// The version an exposure name names exactly as this provider writes it, with its receipt:
// the manifest first, then the version file, then the command's link.
Result<std::optional<NamedVersion>> named_version(const std::string& prefix_path, int prefix_fd, int bin_fd,
                                                  std::string_view command,
                                                  const std::array<std::optional<Stamp>, EXPOSURE_SLOTS>& found) {
    using Answer = std::optional<NamedVersion>;
    const auto names = exposure_file_names(command);
    // A link in this slot is passed over, since a recorded manifest is a regular file.
    if (found[2] && !found[2]->link) {
        VSS_TRY(std::optional<std::string> bytes, read_stable_file(bin_fd, names[2], EXPOSURE_MANIFEST_LIMIT));
        auto manifest = decode_exposure_manifest(bytes ? *bytes : std::string());
        if (bytes && manifest) {
            // Naming an installed version is not enough: the file's bytes must also hash to the
            // manifest that this version's receipt gives. Otherwise the next name is asked.
            VSS_TRY(std::optional<Receipt> receipt, receipt_named(prefix_fd, command, manifest->version));
            if (receipt &&
                expected_exposure(prefix_path, manifest->version, *receipt).manifest_digest == sha256_digest_text(*bytes)) {
                return Answer(NamedVersion{manifest->version, std::move(*receipt)});
            }
        }
    }
    // The text is used without trimming, as the recorded digest is that of the bare version. Here
    // the version needs only a receipt, since the file holds nothing else to compare.
    if (found[1] && !found[1]->link) {
        VSS_TRY(std::optional<std::string> version, read_stable_file(bin_fd, names[1], EXPOSURE_VERSION_LIMIT));
        if (version) {
            VSS_TRY(std::optional<Receipt> receipt, receipt_named(prefix_fd, command, *version));
            if (receipt) return Answer(NamedVersion{*version, std::move(*receipt)});
        }
    }
    if (found[0] && found[0]->link) {
        const std::string target = normalized_path(found[0]->content);
        const auto below = components_below(prefix_path, target);
        // At least a version and something inside it are needed. With prefix /opt/p, the target
        // /opt/p/1.2.0/bin/run gives version 1.2.0, while /opt/p/1.2.0 has one component and names
        // nothing.
        if (below && below->size() >= 2) {
            const std::string version((*below)[0]);
            VSS_TRY(std::optional<Receipt> receipt, receipt_named(prefix_fd, command, version));
            // The rest of the target must be the receipt's member, so a link to another file in
            // the same tree does not name the version.
            if (receipt && normalized_path(join_path(prefix_path, version + "/" + receipt->member)) == target) {
                return Answer(NamedVersion{version, std::move(*receipt)});
            }
        }
    }
    return Answer();
}

// The version's tree against its receipt; none without a receipt.
Result<std::optional<RecordedDifference>> version_difference(int prefix_fd, std::string_view command,
                                                             const std::string& version, bool gone_differs) {
    using Answer = std::optional<RecordedDifference>;
    VSS_TRY(std::optional<Receipt> receipt, receipt_named(prefix_fd, command, version));
    if (!receipt) return Answer();
    VSS_TRY(ChildKind kind, child_kind(prefix_fd, version));
    // gone_differs decides whether something missing counts as a difference. Something else in the
    // tree's place, such as a file, counts either way.
    if (kind == ChildKind::absent && !gone_differs) return Answer();
    if (kind != ChildKind::directory) return Answer(RecordedDifference{version, version});
    VSS_TRY(std::optional<sys::UniqueFd> tree, open_child_directory(prefix_fd, version));
    // The directory was seen a moment ago but is no longer there to open; the version as a whole
    // is reported.
    if (!tree) return Answer(RecordedDifference{version, version});
    VSS_TRY(Identity identity, read_fd_identity(tree->get()));
    VSS_TRY(std::optional<std::string> first, first_tree_difference(tree->get(), receipt->entries, gone_differs));
    // Another directory (a copy put in the tree's place) is named by its first path that
    // differs, where one does: that is what the user changed.
    if (identity != receipt->tree_identity && (!first || first->empty())) return Answer(RecordedDifference{version, version});
    // No differing path is left only when the directory's identity matches as well, since the line
    // above has already returned for another directory.
    if (!first) return Answer();
    // An empty path stands for the tree itself. For version 1.2.0 it gives "1.2.0", and "bin/run"
    // gives "1.2.0/bin/run".
    return Answer(RecordedDifference{first->empty() ? version : version + "/" + *first, version});
}

}  // namespace

Result<std::optional<RecordedExposure>> recorded_exposure(const std::string& prefix_path, int prefix_fd, int bin_fd,
                                                          std::string_view command) {
    using Answer = std::optional<RecordedExposure>;
    const auto names = exposure_file_names(command);
    std::array<std::optional<Stamp>, EXPOSURE_SLOTS> found;
    std::array<bool, EXPOSURE_SLOTS> unstampable{};
    for (std::size_t slot = 0; slot < EXPOSURE_SLOTS; ++slot) {
        // An entry that cannot be stamped is marked and not observed. It then counts as present
        // but not as recorded, and the other slots are still examined.
        VSS_TRY(unstampable[slot], unstampable_bin_entry(bin_fd, names[slot], slot));
        if (!unstampable[slot]) {
            VSS_TRY(found[slot], observe_bin_entry(bin_fd, names[slot], EXPOSURE_SLOT_BOUNDS[slot]));
        }
    }
    VSS_TRY(std::optional<NamedVersion> named, named_version(prefix_path, prefix_fd, bin_fd, command, found));
    // Without a version that one of the names points to, there is no receipt to compare with.
    if (!named) return Answer();
    RecordedExposure recorded = expected_exposure(prefix_path, named->version, named->receipt);
    recorded.unstampable = unstampable;
    for (std::size_t slot = 0; slot < EXPOSURE_SLOTS; ++slot) {
        recorded.as_recorded[slot] = found[slot] && stamp_as_recorded(recorded, slot, *found[slot]);
        recorded.present[slot] = found[slot] || unstampable[slot];
    }
    return Answer(std::move(recorded));
}

// None means that the exposure verified and needs nothing. When it did not verify, the recorded
// exposure is returned if a version can still be told from bin.
Result<std::optional<RecordedExposure>> exposure_to_put_right(const std::string& prefix_path, int prefix_fd,
                                                              int bin_fd, std::string_view command) {
    auto verified = verify_installed_version(prefix_path, prefix_fd, bin_fd, command);
    if (verified) return std::optional<RecordedExposure>();
    auto recorded = recorded_exposure(prefix_path, prefix_fd, bin_fd, command);
    // The verification's error is returned even when recorded_exposure failed with one of its own,
    // as the verification is what the caller asked about.
    if (!recorded || !*recorded) return std::unexpected(std::move(verified).error());
    return recorded;
}

Result<std::optional<RecordedDifference>> first_recorded_difference(const std::string& prefix_path, int prefix_fd,
                                                                    std::string_view command,
                                                                    std::string_view version, bool gone_differs) {
    using Answer = std::optional<RecordedDifference>;
    VSS_TRY(Answer tree, version_difference(prefix_fd, command, std::string(version), gone_differs));
    if (tree) return tree;
    VSS_TRY(ChildKind bin_kind, child_kind(prefix_fd, "bin"));
    // A bin that is neither absent nor a directory is a difference only if the command has a
    // receipt in this prefix.
    if (bin_kind == ChildKind::other) {
        VSS_TRY(bool installed, lookup_records_of_command(prefix_fd, SoftwareRecordKind::receipt, command));
        if (installed) return Answer(RecordedDifference{"bin", std::string(version)});
    }
    VSS_TRY(std::optional<sys::UniqueFd> bin, open_child_directory(prefix_fd, "bin"));
    // An absent bin exposes nothing, so it gives no difference, whatever gone_differs says.
    if (!bin) return Answer();
    VSS_TRY(std::optional<RecordedExposure> recorded, exposure_to_put_right(prefix_path, prefix_fd, bin->get(), command));
    if (!recorded) return Answer();
    const auto names = exposure_file_names(command);
    bool gone = false;
    for (std::size_t slot = 0; slot < EXPOSURE_SLOTS; ++slot) {
        if (recorded->as_recorded[slot]) continue;
        // A missing name is passed over, not returned, so that a later slot holding something else
        // is still found.
        if (!recorded->present[slot] && !gone_differs) {
            gone = true;
            continue;
        }
        // The version given is the exposed one, which need not be the one the caller asked about.
        return Answer(RecordedDifference{"bin/" + names[slot], recorded->version});
    }
    // Every name there is as recorded, so what disagrees is a name that is gone or the
    // exposed version's own tree.
    if (recorded->version != version) {
        VSS_TRY(Answer exposed, version_difference(prefix_fd, command, recorded->version, gone_differs));
        if (exposed) return exposed;
    }
    // When missing things do not count, one of them may be why the verification failed, and the
    // answer is none. When they do count, no difference was found although the verification
    // failed, and that must not pass as agreement.
    if (gone || !gone_differs) return Answer();
    return software_inconsistency_into();
}

namespace {

// "<path> differs from what this provider installed as <version>; software_install of
// <version> puts the pinned bytes back and keeps what differs, after which <then>; no
// software effect was made".
ProviderError differing_installation_error(const std::string& prefix_path, const RecordedDifference& difference,
                                           const std::string& then) {
    return make_error(ProviderErrorKind::recovery_required,
                      join_path(prefix_path, difference.path) + " differs from what this provider installed as " +
                          difference.version + "; software_install of " + difference.version +
                          " puts the pinned bytes back and keeps what differs, after which " + then +
                          "; no software effect was made");
}

}  // namespace

ProviderError differing_removal_error(const std::string& prefix_path, const RecordedDifference& difference,
                                      std::string_view removed) {
    // Removing 1.2.0 when 1.2.0 itself differs reads "takes it off"; when the exposed 1.3.0
    // differs, the message names 1.2.0 so that the two are not confused.
    const std::string what = difference.version == removed ? std::string("it") : std::string(removed);
    return differing_installation_error(prefix_path, difference, "software_remove takes " + what + " off");
}

ProviderError differing_rollback_error(const std::string& prefix_path, const RecordedDifference& difference,
                                       std::string_view to) {
    const std::string version(to);
    // The prefix passes through shell_word because it stands inside a command line for the user to
    // run, as in "rollback --to 1.2.0 --prefix /opt/p exposes 1.2.0".
    return differing_installation_error(
        prefix_path, difference, "rollback --to " + version + " --prefix " + shell_word(prefix_path) + " exposes " + version);
}

}  // namespace vss::core::software
