/*
 * Supplies a complete installation record that keeps the rules, for tests to alter member by
 * member. One helper gives the tree of the replaced version, and the record takes both its entry
 * list and its digest from that tree, so the two agree.
 */
#pragma once
// An installation record as installation leaves it after promoting a reinstall that an
// operation owns: every member set, every rule kept.

#include <string>
#include <vector>

#include "core/software/installation_record.hpp"
#include "core/software/stage_digest.hpp"

namespace vss::core::software {

inline std::vector<Entry> earlier_version_tree() {
    return {{"", EntryKind::directory, 0755, ""}, {"vesk", EntryKind::file, 0755, std::string(64, 'c')}};
}

inline SoftwareInstallationRecord promoted_installation_record() {
    const std::string digest = "sha256:" + std::string(64, 'a');
    SoftwareInstallationRecord record;
    record.command = "vesk";
    record.version = "1.0.52";
    record.member = "vesk";
    record.stage = ".incoming-vesk-1-2-3";
    record.quarantine = ".replaced-vesk-1-2-3";
    record.root_identity = {1, 2};
    record.stage_identity = Identity{3, 4};
    record.previous_identity = Identity{5, 6};
    record.previous_entries = earlier_version_tree();
    // An edited entry list beside the old digest is refused, so the digest is computed here and
    // not written as a literal.
    record.previous_digest = stage_tree_digest(earlier_version_tree()).value_or("");
    record.artifact_sha256 = digest;
    record.sealed_digest = digest;
    record.phase = InstallationPhase::promoted;
    record.operation = OperationReference{"op-1", digest};
    record.files = 1;
    return record;
}

}  // namespace vss::core::software
