/*
 * Checks the installation record at three levels: its exact JSON text and the way back, the rules
 * check_installation_record applies, and writing through the store. The tests start from the
 * promoted record of the fixture and clear or change members to reach the state they need.
 * Decoding and rule checking are separate steps, so a text can decode into a record that the rules
 * refuse. The store test carries one state through several steps, and the later ones depend on the
 * earlier.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/software/installation_fixture.hpp"
#include "core/software/installation_record.hpp"
#include "core/software/operations_table.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/prefix_fixture.hpp"
#include "core/software/stage_digest.hpp"

namespace vss::core::software::installation_record_test {
namespace {

// Equal to the digest the fixture puts into artifact_sha256, so it can be spliced into the
// expected JSON below.
const std::string DIGEST_A = "sha256:" + std::string(64, 'a');

TEST(InstallationRecord, WrittenCompactInDeclaredOrder) {
    SoftwareInstallationRecord record = promoted_installation_record();
    // Clearing the optional members shows that they are written as null and not left out.
    record.stage_identity.reset();
    record.previous_identity.reset();
    record.previous_digest.reset();
    record.previous_entries.reset();
    record.sealed_digest.reset();
    record.operation.reset();
    record.files.reset();
    record.phase = InstallationPhase::preparing;
    // Member order, spacing and the schema number are all part of the comparison. The fixture does
    // not set launch, so its zeros and empty list are the defaults.
    EXPECT_EQ(encode_installation_record(record),
              R"({"schema_version":5,"command":"vesk","version":"1.0.52","member":"vesk",)"
              R"("stage":".incoming-vesk-1-2-3","quarantine":".replaced-vesk-1-2-3",)"
              R"("root_identity":{"device":1,"inode":2},"stage_identity":null,"previous_identity":null,)"
              R"("previous_digest":null,"previous_entries":null,"legacy":false,"artifact_sha256":")" +
                  DIGEST_A +
                  R"(","sealed_digest":null,"phase":"preparing",)"
                  R"("launch":{"root_identity":{"device":0,"inode":0},"bin_identity":{"device":0,"inode":0},)"
                  R"("entries":[]},"operation":null,"files":null})");
    // Decoding does not apply the rules for stored records: extracting without a stage identity
    // comes back intact here, while check_installation_record refuses it in the next test.
    for (InstallationPhase phase : {InstallationPhase::preparing, InstallationPhase::extracting,
                                    InstallationPhase::promoting, InstallationPhase::promoted}) {
        record.phase = phase;
        auto back = decode_software_payload(encode_installation_record(record));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, record);
    }
    // The loop leaves promoted behind, and the replacement below searches for the preparing text.
    record.phase = InstallationPhase::preparing;
    std::string text = encode_installation_record(record);
    const std::string phase = R"("phase":"preparing")";
    // Near misses that a lenient reader might accept: a trailing space, a capital letter, an
    // unknown word and a number.
    for (const char* other : {R"("phase":"promoted ")", R"("phase":"Preparing")", R"("phase":"done")", R"("phase":2)"}) {
        std::string changed = text;
        changed.replace(changed.find(phase), phase.size(), other);
        expect_refused(decode_software_payload(changed), false);
    }
}

// Each rule a stored record must keep, broken one at a time on a record that keeps them all.
TEST(InstallationRecord, EveryRuleOfAStoredRecord) {
    // The unchanged record has to pass first, or a refusal below could not be put down to the
    // row's change.
    ASSERT_TRUE(check_installation_record(promoted_installation_record(), "vesk"));
    struct Case {
        const char* name;
        std::function<void(SoftwareInstallationRecord&)> change;
        bool accepted;
    };
    using R = SoftwareInstallationRecord;
    // Some rows change several members so that one rule alone is broken. Schema 4 with an
    // operation, for instance, also clears files and goes back to extracting, since an operation
    // without files is accepted in that phase but not while promoting. The file count runs from 1,
    // which the fixture uses, to 65536: 0 and 65537 are refused.
    const Case cases[] = {
        {"schema 3", [](R& r) { r.schema_version = 3; }, false},
        {"schema 6", [](R& r) { r.schema_version = 6; }, false},
        {"schema 4 with files", [](R& r) { r.schema_version = 4; r.operation.reset(); }, false},
        {"schema 4 with an operation",
         [](R& r) { r.schema_version = 4; r.files.reset(); r.phase = InstallationPhase::extracting; }, false},
        {"schema 4 with neither", [](R& r) { r.schema_version = 4; r.files.reset(); r.operation.reset(); }, true},
        {"files 0", [](R& r) { r.files = 0; }, false},
        {"files 65536", [](R& r) { r.files = 65536; }, true},
        {"files 65537", [](R& r) { r.files = 65537; }, false},
        {"an operation without files while promoting",
         [](R& r) { r.files.reset(); r.phase = InstallationPhase::promoting; }, false},
        {"an operation without files while extracting",
         [](R& r) { r.files.reset(); r.phase = InstallationPhase::extracting; }, true},
        {"no operation and no files while promoted", [](R& r) { r.files.reset(); r.operation.reset(); }, true},
        {"preparing with a stage identity", [](R& r) { r.phase = InstallationPhase::preparing; }, false},
        {"preparing without one",
         [](R& r) { r.phase = InstallationPhase::preparing; r.stage_identity.reset(); }, true},
        {"extracting without a stage identity",
         [](R& r) { r.phase = InstallationPhase::extracting; r.stage_identity.reset(); }, false},
        {"another command", [](R& r) { r.command = "vesk2"; }, false},
        {"artifact digest in upper case", [](R& r) { r.artifact_sha256 = "sha256:" + std::string(64, 'A'); }, false},
        {"previous identity alone",
         [](R& r) { r.previous_digest.reset(); r.previous_entries.reset(); }, false},
        {"previous digest missing", [](R& r) { r.previous_digest.reset(); }, false},
        {"previous entries missing", [](R& r) { r.previous_entries.reset(); }, false},
        {"no predecessor",
         [](R& r) { r.previous_identity.reset(); r.previous_digest.reset(); r.previous_entries.reset(); }, true},
        {"legacy without a predecessor",
         [](R& r) {
             // Identity, digest and entries of the predecessor are kept or dropped together, so
             // all three go here and legacy is the one thing left to refuse.
             r.previous_identity.reset();
             r.previous_digest.reset();
             r.previous_entries.reset();
             r.legacy = true;
         },
         false},
        {"legacy with one", [](R& r) { r.legacy = true; }, true},
        {"previous digest not a digest", [](R& r) { r.previous_digest = "sha256:"; }, false},
        {"previous entries edited", [](R& r) { (*r.previous_entries)[1].mode = 0700; }, false},
        {"version with a slash", [](R& r) { r.version = "1/2"; }, false},
        {"version ..", [](R& r) { r.version = ".."; }, false},
        {"stage of another command", [](R& r) { r.stage = ".incoming-other-1-2-3"; }, false},
        {"stage of a longer command", [](R& r) { r.stage = ".incoming-veskx-1"; }, false},
        {"stage without a token", [](R& r) { r.stage = ".incoming-vesk-"; }, false},
        {"quarantine named like a stage", [](R& r) { r.quarantine = ".incoming-vesk-1-2-3"; }, false},
        {"member absolute", [](R& r) { r.member = "/vesk"; }, false},
        {"member climbing", [](R& r) { r.member = "../vesk"; }, false},
        {"member in a folder", [](R& r) { r.member = "bin/vesk"; }, true},
        {"operation id empty", [](R& r) { r.operation->id = ""; }, false},
        {"operation digest short", [](R& r) { r.operation->digest = "sha256:aa"; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh record for each row keeps the changes from adding up.
        SoftwareInstallationRecord record = promoted_installation_record();
        c.change(record);
        // vesk is the command the caller expects; the row that sets vesk2 is refused by the
        // comparison with it.
        auto checked = check_installation_record(record, "vesk");
        if (c.accepted) {
            EXPECT_TRUE(checked) << checked.error().display();
        } else {
            expect_refused(checked, false);
        }
    }
}

TEST(InstallationRecord, WrittenThroughTheStoreAfterThePrefixIsRechecked) {
    PrefixFixture prefix;
    InstallationState state;
    state.record = promoted_installation_record();
    // Extracting is the phase that takes a file count. Files and operation are cleared, so the
    // count starts unset and the store needs no active operation.
    state.record.phase = InstallationPhase::extracting;
    state.record.files.reset();
    state.record.operation.reset();
    // The fixture's root identity is made up, and a write is refused unless the record names the
    // directory the prefix path leads to.
    state.record.root_identity = *read_fd_identity(prefix.get());
    state.prefix_path = prefix.path;
    state.key = installation_record_key("vesk");
    // Ownership of the descriptor moves to state, so the identity had to be read before this, and
    // later calls go through state.prefix.
    state.prefix = std::move(prefix.fd);

    ASSERT_TRUE(write_installation_record(state));
    expect_refused(note_extraction_count(state, 0), false);
    expect_refused(note_extraction_count(state, 65537), false);
    // A refused count leaves the record as it was.
    EXPECT_FALSE(state.record.files);
    ASSERT_TRUE(note_extraction_count(state, 65536));
    // Writes under the same key again; the fetch below must give this later record with its count.
    ASSERT_TRUE(write_installation_record(state));
    auto stored = fetch_software_record(state.prefix.get(), state.key);
    // The fetch can succeed without finding a record, hence the two tests.
    ASSERT_TRUE(stored && *stored);
    auto back = decode_software_payload(**stored);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, state.record);
    EXPECT_EQ(back->files, 65536u);

    // Only the extraction phase records a count.
    state.record.phase = InstallationPhase::promoting;
    expect_refused(note_extraction_count(state, 1), false);
    EXPECT_EQ(state.record.files, 65536u);

    // A record that names an operation the store does not hold as active is not written.
    state.record.operation = OperationReference{"op-1", DIGEST_A};
    expect_refused(write_installation_record(state));
    // Nor one whose prefix path now leads to another directory.
    state.record.operation.reset();
    // Changing the remembered inode has the same effect as a prefix path that leads elsewhere. The
    // operation is cleared first so that it cannot be the cause of the refusal.
    state.record.root_identity.inode += 1;
    expect_refused(write_installation_record(state), false);
    auto unchanged = fetch_software_record(state.prefix.get(), state.key);
    ASSERT_TRUE(unchanged && *unchanged);
    // The refused writes came after the phase had changed in memory, yet the stored text is still
    // that of the last successful write.
    EXPECT_EQ(**unchanged, **stored);
}

}  // namespace
}  // namespace vss::core::software::installation_record_test
