// apply-operation of an approved software plan up to admission, as a consumer program runs
// it with the program that pins the stand-in harness: every check in its order (release,
// expiry, target, artifact, prefix; then, under the prefix's lock, whether there is
// anything to update and what installation would meet after admission), each refusal with
// its text and nothing written but what taking the lock makes; a request already carried
// out is answered from its record.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/digest/sha256.hpp"
#include "core/software/exposure_manifest.hpp"
#include "core/software/operations_table.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/receipt.hpp"
#include "core/software/software_error.hpp"
#include "core/software/software_records.hpp"
#include "core/software/stage_digest.hpp"
#include "e2e/protocol_fixture.hpp"
#include "e2e/software_prefix.hpp"
#include "e2e/software_world.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing::software_admission_test {
namespace {

using core::json::Value;
namespace sw = core::software;

// Applies software plans, each case in a World of its own, and checks the answer the program
// prints together with the trees it leaves. The first test changes the plan or its surroundings
// after planning and expects the first failing check to answer. The second writes the request's
// row into the store and expects the answer to come from that row. The last two put things into
// the prefix, nearly always before planning, and expect a refusal that records nothing or an
// install that goes through. Whether work was admitted is asked of the store through
// operation_pending.
const std::string INCONSISTENT = std::string(sw::SOFTWARE_INCONSISTENCY_MESSAGE);

using World = SoftwareWorld;

// The reference points into the plan, so setting a member through it edits the plan itself. The
// plan must hold a software_artifacts list with at least one entry: neither the lookup nor front()
// is checked.
Value& first_artifact(Value& plan) { return plan.find("software_artifacts")->as_array()->front(); }

// Whether the store of the directory records work in progress; a directory that cannot be
// asked fails the test.
bool operation_pending(const std::string& dir) {
    auto fd = sw::open_prefix_directory(dir);
    EXPECT_TRUE(fd);
    if (!fd) return true;
    auto pending = sw::software_operation_pending(fd->get(), std::nullopt);
    // GoogleTest evaluates the streamed message only when the expectation fails, so error() is not
    // called on a good result.
    EXPECT_TRUE(pending) << pending.error().display();
    return !pending || *pending;
}

TEST(SoftwareAdmission, EveryCheckInItsOrderAndNothingRecorded) {
    const std::string digest = core::sha256_digest_text(read_file(software_fixture_path("1.0.52")));
    const std::string length = std::to_string(read_file(software_fixture_path("1.0.52")).size());
    // Has the shape of a real digest, the algorithm and 64 hex digits, so the refusals it causes
    // are for naming the wrong one and not for a malformed value.
    const std::string other_digest = "sha256:" + std::string(64, 'f');
    auto must_match = [&](const std::string& detail) { return "the artifact for 1.0.52 must match " + digest + ": " + detail; };

    // Cases are filled in by position, so a new field belongs at the end, as stage_left is. A null
    // function means the step is left out; for words it means the one artifact is passed, which
    // differs from none below, which passes no artifact at all. An empty code means the plan is
    // expected to be carried out.
    struct Case {
        std::string name;
        std::string operation = "software_install";
        std::function<void(Value&)> edit;                // the approved plan
        std::function<void(World&)> arrange;             // after planning
        std::function<std::vector<std::string>(World&)> words;  // none: the one artifact
        std::string code;
        std::string detail;
        // Refused under the lock of the new prefix's stage, which is left, holding nothing
        // but its metadata.
        bool stage_left = false;
    };
    // The returned function outlives this call, so member and value are captured by copy. The same
    // holds for set_artifact.
    auto set = [](std::string member, Value value) {
        return [member, value](Value& plan) { plan.set(member, value); };
    };
    auto set_artifact = [](std::string member, Value value) {
        return [member, value](Value& plan) { first_artifact(plan).set(member, value); };
    };
    auto none = [](World&) { return std::vector<std::string>{}; };
    // The order of the checks shows in cases with two faults. A prefix made since planning is
    // refused as stale, but with no artifact given the count is refused first. Of the expiry
    // cases, 2999-02-29 looks like a date and is none: 2999 is not divisible by 4, so its February
    // ends on the 28th.
    const std::vector<Case> cases = {
        // Carried out: the checks let it through (the prefix is made, so it is no refusal).
        {"every check passes", "software_install", nullptr, nullptr, nullptr, "", ""},
        {"a version this build does not pin", "software_install", set("software_version", "9.9.9"), nullptr, nullptr,
         "unsupported_operation",
         "this build names vesk 1.0.52 and 1.0.49; it cannot install 9.9.9, and installing one it does name instead "
         "would be answering a question nobody asked"},
        {"expired", "software_install", set("expires_at", "2020-01-01T00:00:00.000Z"), nullptr, nullptr, "stale",
         "this plan expired before it was applied; no effect was made"},
        {"expiry of no calendar day", "software_install", set("expires_at", "2999-02-29T00:00:00.000Z"), nullptr,
         nullptr, "stale",
         "the plan's expiry 2999-02-29T00:00:00.000Z is not the exact shape YYYY-MM-DDTHH:MM:SS.mmmZ, so no "
         "authorization could be read from it; no effect was made"},
        {"expiry absent", "software_install", [](Value& p) { p.erase("expires_at"); }, nullptr, nullptr,
         "provider_unavailable", "the plan artifact has no expires_at"},
        {"expired, and the artifact is wrong too", "software_install",
         [&](Value& p) {
             // Two faults at once: the plan is expired and its artifact names another digest. The
             // answer expected is stale, which shows that expiry is looked at before the artifact.
             p.set("expires_at", "2020-01-01T00:00:00.000Z");
             first_artifact(p).set("sha256", other_digest);
         },
         nullptr, nullptr, "stale", "this plan expired before it was applied; no effect was made"},
        {"target changed", "software_install", set("expected_target_digest", other_digest), nullptr, nullptr, "stale",
         "the --target directory {t} changed after this plan was made, and a software plan binds it as well as the "
         "prefix; no software effect was made: plan the operation again"},
        {"no artifact given", "software_install", nullptr, nullptr, none, "provider_unavailable",
         "software_install installs the 1 artifact the plan named, and 0 were given; pass one --software-artifact per "
         "entry, in the plan's order"},
        {"two artifacts given", "software_install", nullptr, nullptr,
         [](World& w) {
             // The same correct file twice, so nothing but the count can be at fault: 2 given
             // where the plan names 1.
             return std::vector<std::string>{"--software-artifact", w.artifact, "--software-artifact", w.artifact};
         },
         "provider_unavailable",
         "software_install installs the 1 artifact the plan named, and 2 were given; pass one --software-artifact per "
         "entry, in the plan's order"},
        {"the plan lists none", "software_install", set("software_artifacts", core::json::Array{}), nullptr, nullptr,
         "provider_unavailable", "software_install installs the 1 artifact the plan named, and the plan listed 0"},
        {"the plan names another digest", "software_install", set_artifact("sha256", other_digest), nullptr, nullptr,
         "digest_mismatch", "this plan binds 1.0.52 but names " + other_digest + "; vesk publishes " + digest},
        {"another url", "software_install", set_artifact("url", "https://example.invalid/vesk"), nullptr, nullptr,
         "digest_mismatch", "the planned software artifact differs from this provider's exact platform artifact"},
        {"another platform", "software_install", set_artifact("platform", "linux/arm64"), nullptr, nullptr,
         "digest_mismatch", "the planned software artifact differs from this provider's exact platform artifact"},
        {"another length", "software_install", set_artifact("byte_length", 1), nullptr, nullptr, "digest_mismatch",
         "the planned software artifact differs from this provider's exact platform artifact"},
        {"another entry point", "software_install", set_artifact("entry_point", "bin/other"), nullptr, nullptr,
         "digest_mismatch", "the planned software artifact differs from this provider's exact platform artifact"},
        {"other bytes of the same length", "software_install", nullptr,
         [](World& w) { write_file(w.artifact, std::string(w.bytes.size(), 'x')); }, nullptr, "digest_mismatch",
         must_match("software artifact hashes to " + core::sha256_digest_text(std::string(
                                                         read_file(software_fixture_path("1.0.52")).size(), 'x')) +
                    "; the plan named " + digest)},
        {"one byte short", "software_install", nullptr,
         [](World& w) { write_file(w.artifact, w.bytes.substr(1)); }, nullptr, "digest_mismatch",
         must_match("software artifact is " + std::to_string(std::stoul(length) - 1) + " bytes; the plan named " +
                    length)},
        {"a FIFO", "software_install", nullptr,
         [](World& w) {
             // mkfifo fails where the name exists, so the artifact is removed first. Opening a
             // FIFO for reading normally waits for a writer, and none ever comes here; the program
             // has to refuse it by its type without hanging.
             std::remove(w.artifact.c_str());
             ASSERT_EQ(::mkfifo(w.artifact.c_str(), 0644), 0);
         },
         nullptr, "provider_unavailable", must_match("software artifact is not a bounded regular file")},
        {"a link to the artifact", "software_install", nullptr,
         [](World& w) {
             // The bytes reached through the link are the right ones, so length and digest would
             // match. The link itself is what is refused.
             std::rename(w.artifact.c_str(), (w.artifact + ".real").c_str());
             make_symlink(w.artifact + ".real", w.artifact);
         },
         nullptr, "provider_unavailable", must_match("software artifact is not a stable, bounded regular file")},
        {"prefix made since planning", "software_install", nullptr, [](World& w) { make_dirs(w.prefix); }, nullptr,
         "stale", "the software prefix changed before operation admission; no software effect was made"},
        {"prefix made since planning, and no artifact", "software_install", nullptr,
         [](World& w) { make_dirs(w.prefix); }, none, "provider_unavailable",
         "software_install installs the 1 artifact the plan named, and 0 were given; pass one --software-artifact per "
         "entry, in the plan's order"},
        {"an update where nothing is installed", "software_install", set("operation", "software_update"), nullptr,
         nullptr, "provider_unavailable", "there is no installed software to update; use software_install", true},
        {"a removal given an artifact", "software_install",
         [](Value& p) {
             // The plan is made as an install and turned into a removal here. The list is emptied
             // to suit a removal, so what is refused is the artifact given on the command line.
             p.set("operation", "software_remove");
             p.set("software_artifacts", core::json::Array{});
         },
         nullptr, nullptr, "unsupported_operation",
         "software_remove downloads nothing, so it takes no --software-artifact"},
        {"a removal, expired and given an artifact", "software_install",
         [](Value& p) {
             // The reverse of the expired install above: an artifact given to a removal is refused
             // before expiry is considered, so the code expected is unsupported_operation and not
             // stale.
             p.set("operation", "software_remove");
             p.set("expires_at", "2020-01-01T00:00:00.000Z");
         },
         nullptr, nullptr, "unsupported_operation",
         "software_remove downloads nothing, so it takes no --software-artifact"},
        {"a removal", "software_install",
         [](Value& p) {
             p.set("operation", "software_remove");
             p.set("software_artifacts", core::json::Array{});
         },
         nullptr, none, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        // The plan is made first and edited afterwards, and the surroundings are changed after
        // that, so the plan describes the world as it was before the case's change.
        Value plan = world.plan(c.operation);
        if (c.edit) c.edit(plan);
        if (c.arrange) c.arrange(world);
        // Taken after arrange, so that only what the program does counts. It covers the directory
        // above the prefix, because a prefix or stage the program creates would appear there.
        const auto before = snapshot_tree(world.dir.join("opt"));
        const auto target_before = snapshot_tree(world.target);
        RunResult r = world.apply(plan, c.words ? c.words(world) : world.with_artifact());
        if (c.code.empty()) {
            EXPECT_EQ(text_member(answer_of(r), "state"), "verified") << r.out;
            continue;
        }
        std::string detail = c.detail;
        if (const std::size_t at = detail.find("{t}"); at != std::string::npos) detail.replace(at, 3, world.target);
        EXPECT_EQ(r.out, refusal_line(c.code, detail));
        // A refusal is an answer on standard output, and the program still ends with status 0.
        EXPECT_EQ(r.status, 0) << r.err;
        if (c.stage_left) {
            // The refusal came after the lock was taken. As the prefix did not exist, the lock
            // belongs to a directory under the stage name beside it, which stays behind, holds no
            // files of an installation and has no work recorded.
            const std::string stage = sw::prefix_stage_name("vesk");
            EXPECT_EQ(names_below(world.dir.join("opt")), std::vector<std::string>{stage});
            EXPECT_TRUE(prefix_files(world.dir.join("opt/" + stage)).empty());
            EXPECT_FALSE(operation_pending(world.dir.join("opt/" + stage)));
            // The stage is the next plan's.
            RunResult next = world.apply(world.fresh_plan(), world.with_artifact());
            EXPECT_EQ(text_member(answer_of(next), "state"), "verified") << next.out;
            EXPECT_EQ(names_below(world.dir.join("opt")), std::vector<std::string>{"vesk"});
        } else {
            EXPECT_EQ(snapshot_tree(world.dir.join("opt")), before);
        }
        EXPECT_EQ(snapshot_tree(world.target), target_before);
    }
}

// An Intent of the fixture program's request in `prefix`, as admission records it.
sw::Intent recorded_intent(const std::string& prefix, const std::string& plan_digest, sw::IntentKind kind) {
    // The identifier and the plan digest together bind the row to a request. operation_test has to
    // be the operation id of the fixture's plans, or the program would take the plan for a new
    // request.
    sw::Intent intent;
    intent.intent = sw::SoftwareRequest{{"operation_test", plan_digest}, "vesk", "1.0.52", kind};
    auto fd = sw::open_prefix_directory(prefix);
    EXPECT_TRUE(fd);
    if (fd) intent.root_identity = *sw::read_fd_identity(fd->get());
    intent.control = ".vesk-setup-system";
    intent.member = "vesk";
    intent.bin_was_absent = true;
    // Neither digest is computed from the prefix. That does not matter to the finished requests
    // below, but one that is still active finds the prefix other than its row says and is refused
    // as inconsistent.
    intent.initial_digest = "sha256:" + std::string(64, 'a');
    intent.outside_digest = "sha256:" + std::string(64, 'b');
    return intent;
}

// Covers the whole plan, so it has to be taken after the last change to it; a digest of an earlier
// form would not match the plan that is applied.
std::string plan_digest_of(const Value& plan) {
    auto digest = core::tagged_canonical_digest("olvo:provider-plan:v3", plan);
    return digest ? *digest : std::string();
}

TEST(SoftwareAdmission, ARequestAlreadyRecordedIsAnsweredFromItsRecord) {
    struct Case {
        std::string name;
        std::string operation;
        std::function<void(const std::string& prefix, const std::string& digest)> record;
        std::string out;  // "{p}" the prefix, "{d}" the plan digest
    };
    // Expects the prefix to exist, as the result is dereferenced unchecked. In a call such as
    // fd_of(p).get() the temporary descriptor lives until the end of the full expression, so it is
    // open while the store is used.
    auto fd_of = [](const std::string& prefix) { return std::move(*sw::open_prefix_directory(prefix)); };
    const std::vector<Case> cases = {
        {"installed", "software_install",
         [&](const std::string& p, const std::string& d) {
             const sw::Intent intent = recorded_intent(p, d, sw::IntentKind::install);
             // The finished row is made in two steps, inserted as active and then completed with
             // its outcome. The 3 comes back as files in the answer although the test puts only
             // one file into the version's tree, which shows that the answer is read from the
             // record and not counted again.
             ASSERT_TRUE(sw::insert_active_operation(fd_of(p).get(), intent));
             ASSERT_TRUE(sw::complete_software_operation(fd_of(p).get(), intent.intent.binding, std::nullopt,
                                                         sw::OutcomeInstalled{3}));
         },
         R"({"state":"verified","recovered":[],"operation":"software_install","command":"vesk","version":"1.0.52",)"
         R"("entry_point":"bin/vesk","executable":"{p}/bin/vesk","files":3,"plan_digest":"{d}"})"
         "\n"},
        {"removed", "software_remove",
         [&](const std::string& p, const std::string& d) {
             const sw::Intent intent = recorded_intent(p, d, sw::IntentKind::remove);
             ASSERT_TRUE(sw::insert_active_operation(fd_of(p).get(), intent));
             ASSERT_TRUE(sw::complete_software_operation(fd_of(p).get(), intent.intent.binding, std::nullopt,
                                                         sw::OutcomeRemoved{false}));
         },
         R"({"state":"verified","recovered":[],"operation":"software_remove","command":"vesk","version":"1.0.52",)"
         R"("removed":false,"plan_digest":"{d}"})"
         "\n"},
        {"cancelled", "software_update",
         [&](const std::string& p, const std::string& d) {
             // Inserted as finished with no outcome, which the program is expected to report as
             // cancelled.
             ASSERT_TRUE(sw::insert_finished_operation(fd_of(p).get(), recorded_intent(p, d, sw::IntentKind::update)));
         },
         refusal_line("stale", "this exact software request was cancelled; no effect was made")},
        // Resumed without the plan checks; the prefix is not as the row says it was admitted.
        {"still active", "software_install",
         [&](const std::string& p, const std::string& d) {
             ASSERT_TRUE(sw::insert_active_operation(fd_of(p).get(), recorded_intent(p, d, sw::IntentKind::install)));
         },
         refusal_line("recovery_required", INCONSISTENT)},
        {"recorded for another prefix directory", "software_install",
         [&](const std::string& p, const std::string& d) {
             sw::Intent intent = recorded_intent(p, d, sw::IntentKind::install);
             // An inode one higher describes another directory at the same path, as after the
             // prefix was replaced. The request matches in everything else.
             intent.root_identity.inode += 1;
             ASSERT_TRUE(sw::insert_active_operation(fd_of(p).get(), intent));
         },
         refusal_line("recovery_required", INCONSISTENT)},
        {"recorded as another kind", "software_update",
         [&](const std::string& p, const std::string& d) {
             // The row says install while the plan asks for an update under the same id and
             // digest. The program has to refuse and not answer with the recorded kind.
             ASSERT_TRUE(sw::insert_active_operation(fd_of(p).get(), recorded_intent(p, d, sw::IntentKind::install)));
         },
         refusal_line("recovery_required", INCONSISTENT)},
    };
    const UmaskFor mask(022);  // the program inherits it
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        make_dirs(world.prefix + "/1.0.52");
        write_file(world.prefix + "/1.0.52/vesk", world.bytes, 0755);
        Value plan = world.plan(c.operation == "software_update" ? "software_install" : c.operation);
        plan.set("operation", c.operation);
        if (c.operation == "software_remove") plan.set("software_artifacts", core::json::Array{});
        // A finished request answers even after its plan has expired.
        plan.set("expires_at", "2020-01-01T00:00:00.000Z");
        // Must come after the last set above, since the row has to carry the digest of exactly the
        // plan applied.
        const std::string digest = plan_digest_of(plan);
        c.record(world.prefix, digest);
        // Only a request still active takes the prefix lock (whose file it may create).
        auto visible = [&] {
            auto tree = snapshot_tree(world.dir.join("opt"));
            if (c.name == "still active") std::erase_if(tree, [](const auto& e) { return e.first.find(".quarn-software") != std::string::npos; });
            return tree;
        };
        // Taken after the row was written, so the row is part of the state that has to stay as it
        // is.
        const auto before = visible();
        // No artifact is passed. A new install would be refused for that, so the answers also show
        // that the record is consulted before the count of artifacts.
        RunResult r = world.apply(plan, {});
        std::string expected = c.out;
        for (std::size_t at; (at = expected.find("{p}")) != std::string::npos;) expected.replace(at, 3, world.prefix);
        for (std::size_t at; (at = expected.find("{d}")) != std::string::npos;) expected.replace(at, 3, digest);
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(visible(), before);
    }
}

// What installation would otherwise meet only once the operation is recorded is refused
// before: nothing is admitted, so the prefix takes the next plan. It is refused under the
// prefix's lock, whose metadata directory is all that may be made.
TEST(SoftwareAdmission, WhatInstallationWouldRefuseIsRefusedBeforeAdmission) {
    auto fd_of = [](const std::string& prefix) { return std::move(*sw::open_prefix_directory(prefix)); };
    // A receipt of the 1.0.52 tree as it is now.
    auto record_receipt = [&](const std::string& prefix) {
        // Describes the tree by looking at it, so the receipt holds for whatever the directory
        // contains at the moment of the call. A case that wants a difference has to change the
        // tree afterwards.
        auto tree = sw::open_prefix_directory(prefix + "/1.0.52");
        ASSERT_TRUE(tree);
        auto observed = sw::observe_stage_digest(tree->get());
        ASSERT_TRUE(observed);
        sw::Receipt receipt;
        receipt.command = "vesk";
        receipt.version = "1.0.52";
        receipt.member = "vesk";
        receipt.artifact_sha256 = "sha256:" + std::string(64, 'a');
        receipt.tree_digest = observed->digest;
        receipt.entries = observed->entries;
        receipt.root_identity = *sw::read_fd_identity(fd_of(prefix).get());
        receipt.tree_identity = *sw::read_fd_identity(tree->get());
        auto key = sw::validated_record_name("vesk", "1.0.52");
        ASSERT_TRUE(key);
        auto written = sw::write_receipt_record(fd_of(prefix).get(), *key, receipt);
        ASSERT_TRUE(written) << written.error().display();
    };
    // The arrangement normally comes before planning, so the plan already accounts for it. Made
    // afterwards it would be a change of the prefix since planning, which is refused as stale and
    // would hide the refusal tested here.
    struct Case {
        std::string name;
        std::function<void(World&)> arrange;  // before planning (after it, where `after_planning`)
        std::string code;
        std::string detail;  // "{p}" stands for the prefix
        bool after_planning = false;
    };
    // An entry of the user's at a name the installation makes, which no record describes.
    auto users_entry = [](const std::string& path) {
        return "{p}/" + path +
               " is not what this provider installed: no record of the prefix describes it; move it away, then plan "
               "the operation again; no software effect was made";
    };
    const std::string NOT_THE_DOWNLOAD =
        "{p}/1.0.52 is not a version this provider installed: no record of the prefix describes it, and it does not "
        "hold what the download of 1.0.52 makes; move it away, then plan the operation again; no software effect "
        "was made";
    const std::vector<Case> cases = {
        {"a version tree with its receipt", [&](World& w) { record_receipt(w.prefix); }, "", ""},
        // What a receipt describes is put right, whatever it holds now.
        {"a version tree that differs from its receipt",
         [&](World& w) {
             record_receipt(w.prefix);
             // Added after the receipt, so the tree now holds one file more than recorded. The
             // install is expected to go through, unlike the one over a tree without a receipt
             // that differs from the download.
             write_file(w.prefix + "/1.0.52/added", "x");
         },
         "", ""},
        {"a receipt whose tree is gone",
         [&](World& w) {
             record_receipt(w.prefix);
             std::rename((w.prefix + "/1.0.52").c_str(), (w.prefix + "/1.0.52-moved").c_str());
         },
         "", ""},

        // Under the umask 022 a download's tree is 0755 holding the program, 0755.
        {"a version tree without a receipt, as the download would make it",
         [](World& w) { ASSERT_EQ(::chmod((w.prefix + "/1.0.52").c_str(), 0755), 0); }, "", ""},
        // Only the exact tree is adopted, and installation would learn that only after
        // extracting.
        {"a version tree without a receipt, another mode",
         [](World& w) { ASSERT_EQ(::chmod((w.prefix + "/1.0.52").c_str(), 0700), 0); }, "recovery_required",
         NOT_THE_DOWNLOAD},
        {"a version tree without a receipt, other bytes",
         [](World& w) {
             // The mode is made right, so the other bytes are the only thing that differs from the
             // download.
             ASSERT_EQ(::chmod((w.prefix + "/1.0.52").c_str(), 0755), 0);
             write_file(w.prefix + "/1.0.52/vesk", "#!/bin/sh\n", 0755);
         },
         "recovery_required", NOT_THE_DOWNLOAD},
        {"bin exposes the command alone",
         [](World& w) { make_symlink(w.prefix + "/1.0.52/vesk", w.prefix + "/bin/vesk"); }, "recovery_required",
         users_entry("bin/vesk")},
        {"bin holds a version file alone", [](World& w) { write_file(w.prefix + "/bin/.vesk.version", "1.0.52"); },
         "recovery_required", users_entry("bin/.vesk.version")},
        {"bin exposes a program its manifest does not describe",
         [](World& w) {
             // The link, the version file and the manifest are all present, and version and path
             // agree. Only the digest in the manifest does not belong to the program the link
             // leads to, and that is enough to treat bin/vesk as the user's.
             make_symlink(w.prefix + "/1.0.52/vesk", w.prefix + "/bin/vesk");
             write_file(w.prefix + "/bin/.vesk.version", "1.0.52");
             write_file(w.prefix + "/bin/.vesk.manifest.json",
                        sw::encode_exposure_manifest({1, "1.0.52", "1.0.52/vesk", "sha256:" + std::string(64, 'e')}));
         },
         "recovery_required", users_entry("bin/vesk")},
        {"bin is a file", [](World& w) { write_file(w.prefix + "/bin", "x"); }, "recovery_required",
         users_entry("bin")},
        {"work another operation left",
         [&](World& w) {
             // Recorded for the command other, not vesk: work pending for another command of the
             // same prefix blocks the operation too.
             ASSERT_TRUE(sw::put_software_record(
                 fd_of(w.prefix).get(), sw::SoftwareRecordKey{sw::SoftwareRecordKind::switch_record, "other", ""}, "{}"));
         },
         "recovery_required", std::string(sw::OPERATION_PENDING_MESSAGE)},
        {"another operation active",
         [&](World& w) {
             sw::Intent intent = recorded_intent(w.prefix, "sha256:" + std::string(64, 'c'), sw::IntentKind::update);
             // Another id and digest make this a different request from the one applied; with
             // operation_test and the plan's own digest it would be resumed instead. The id
             // appears in the message expected.
             intent.intent.binding.id = "operation_other";
             ASSERT_TRUE(sw::insert_active_operation(fd_of(w.prefix).get(), intent));
         },
         "recovery_required",
         "a software operation is pending under {p}: software_update of vesk 1.0.52 (operation_id operation_other); "
         "apply its plan again to finish it (or, where that plan file is lost, a plan of the same operation and version made again with --operation-id operation_other), or apply it with --cancel to end it where it has changed nothing; a new "
         "plan cannot recover or replace its recorded operation",
         // Planned before it was admitted: a plan made after is refused itself.
         true},
    };
    const UmaskFor mask(022);  // the program inherits it
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        make_dirs(world.prefix + "/1.0.52");
        // The executable is what the download holds, with mode 0755, so unless a case changes it
        // the tree differs from a download at most in the directory's mode.
        write_file(world.prefix + "/1.0.52/vesk", world.bytes, 0755);
        if (!c.after_planning) c.arrange(world);
        Value plan = world.plan();
        if (c.after_planning) c.arrange(world);
        const auto before = prefix_files(world.prefix);
        RunResult r = world.apply(plan, world.with_artifact());
        if (c.code.empty()) {
            EXPECT_EQ(text_member(answer_of(r), "state"), "verified") << r.out;
            continue;
        }
        std::string detail = c.detail;
        if (const std::size_t at = detail.find("{p}"); at != std::string::npos) detail.replace(at, 3, world.prefix);
        EXPECT_EQ(r.out, refusal_line(c.code, detail));
        EXPECT_EQ(prefix_files(world.prefix), before);
        EXPECT_EQ(names_below(world.dir.join("opt")), std::vector<std::string>{"vesk"});
        // Nothing was admitted: the prefix takes the next plan once the cause is gone.
        EXPECT_EQ(operation_pending(world.prefix), detail.starts_with("a software operation is pending")) << r.out;
    }
}

// An entry of the user's at a name the installation makes (the version's name, bin, the
// command in bin), a file, a link or a directory no record describes, before a first
// install or an update: refused before anything is recorded, naming it and saying to move it
// away; once it is moved, a new plan is carried out and the entry is left where it was
// moved to.
TEST(SoftwareAdmission, AnEntryOfTheUsersInTheWayIsNamedAndANewPlanFinishesOnceItIsMoved) {
    // Shorter than the text for a directory with the wrong content: a file or a link at the
    // version's name is refused without a word on what it holds.
    const std::string USERS_VERSION =
        "{p}/1.0.52 is not a version this provider installed: no record of the prefix describes it; move it away, "
        "then plan the operation again; no software effect was made";
    auto users_entry = [](const std::string& path) {
        return "{p}/" + path +
               " is not what this provider installed: no record of the prefix describes it; move it away, then plan "
               "the operation again; no software effect was made";
    };
    struct Case {
        std::string name;
        bool update;  // 1.0.49 installed first, the plan an update; else a first install
        std::string in_the_way;  // below the prefix
        std::function<void(World&, const std::string& path)> make;
        std::string detail;  // "{p}" stands for the prefix
    };
    const auto file = [](World&, const std::string& path) { write_file(path, "mine\n"); };
    // The link leads to a directory with exactly the download's program, and it is refused all the
    // same: the right content behind a link does not make it an installed version.
    const auto link_to_the_download = [](World& w, const std::string& path) {
        write_file(w.dir.join("elsewhere/vesk"), w.bytes, 0755);
        make_symlink(w.dir.join("elsewhere"), path);
    };
    const auto link_to_a_directory = [](World& w, const std::string& path) {
        make_dirs(w.dir.join("elsewhere"));
        make_symlink(w.dir.join("elsewhere"), path);
    };
    const std::vector<Case> cases = {
        {"a file at the command's name, before a first install", false, "bin/vesk", file, users_entry("bin/vesk")},
        {"a file at the version's name, before a first install", false, "1.0.52", file, USERS_VERSION},
        {"a link at the version's name, before a first install", false, "1.0.52", link_to_the_download,
         USERS_VERSION},
        {"bin a link, before a first install", false, "bin", link_to_a_directory, users_entry("bin")},
        {"a file at the version's name, before an update", true, "1.0.52", file, USERS_VERSION},
        {"a link at the version's name, before an update", true, "1.0.52", link_to_the_download, USERS_VERSION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        if (c.update) w.install("1.0.49");
        const std::string path = w.prefix + "/" + c.in_the_way;
        // Makes what the entry needs above it: bin for bin/vesk, and the prefix itself for 1.0.52
        // or bin.
        make_dirs(std::filesystem::path(path).parent_path());
        c.make(w, path);
        const std::string operation = c.update ? "software_update" : "software_install";
        const auto before = prefix_files(w.prefix);
        // Planned with the entry already in place, so the refusal cannot be the one for a prefix
        // changed since planning.
        RunResult refused = w.apply(w.fresh_plan(operation), w.with_artifact());
        std::string detail = c.detail;
        // Every detail in this table holds {p} exactly once; without it, find would return npos
        // and replace would throw.
        detail.replace(detail.find("{p}"), 3, w.prefix);
        EXPECT_EQ(refused.out, refusal_line("recovery_required", detail));
        EXPECT_EQ(prefix_files(w.prefix), before);
        EXPECT_FALSE(operation_pending(w.prefix));

        // Renaming moves a link itself and not what it leads to. The move changes the prefix, so a
        // new plan is made for the run that follows.
        std::filesystem::rename(path, w.dir.join("moved"));
        RunResult finished = w.apply(w.fresh_plan(operation), w.with_artifact());
        EXPECT_EQ(text_member(answer_of(finished), "state"), "verified") << finished.out << finished.err;
        EXPECT_EQ(first_line(launch_prefix(w.prefix, w.options)), "vesk 1.0.52");
        EXPECT_TRUE(exists(w.dir.join("moved")));
    }
}

}  // namespace
}  // namespace vss::testing::software_admission_test
