// plan-operation of the three software operations as a consumer program runs it: the
// pinned release and this platform's artifact, the effect lines that follow what the
// prefix holds, the prefix digest, the refusals, and nothing written, not even the prefix.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/digest/sha256.hpp"
#include "e2e/protocol_fixture.hpp"
#include "e2e/software_prefix.hpp"
#include "e2e/software_world.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing::software_plan_test {
namespace {

using core::json::Value;

// The digest a plan carries for a prefix that does not exist. The effects test compares it both
// ways: a missing prefix must plan exactly this value, and an existing one, even an empty
// directory, must plan a different one.
const std::string ABSENT_PREFIX_DIGEST = "sha256:3494eda203ab4f29b22beabf2d06ccf602f1ce127aa1c293144fd4074a4353c5";
// The production table's linux/x86_64 row of 1.0.52 (placeholder digest and length).
const std::string URL_52 = "https://downloads.mirel.dev/cli/vesk-1.0.52-linux-x86_64";
// The digest, the URL and the length are checked twice, in the effect lines below and in the
// artifact row of the plan, where the length is spelled out again. A change to the table's row has
// to reach each of these places.
const std::string DIGEST_52 = "sha256:0000000000000000000000000000000000000000000000000000000000105202";
// Built from URL_52 and, on the next line, DIGEST_52. Strings at namespace scope are initialized
// in the order they are defined, so both constants must stay above these two.
const std::string DOWNLOAD_52 = "download " + URL_52 + " (100105202 bytes) in the operation's own download phase";
const std::string CHECK_52 = "check those bytes against " + DIGEST_52;

// The extra words are taken by value, so putting the prefix in front leaves the caller's list
// untouched. With {"--software-version", "1.0.5"} the words handed on are --prefix, the prefix,
// --software-version, 1.0.5.
std::vector<std::string> software_words(const std::string& target, const std::string& operation,
                                        const std::string& prefix, std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"--prefix", prefix});
    return plan_words(target, operation, extra);
}

// A null pointer or a value that is not an array gives an empty list, so a missing "effects"
// member shows up as a failed comparison and not as a crash.
std::vector<std::string> strings_of(const Value* array) {
    std::vector<std::string> out;
    if (!array || !array->is_array()) return out;
    // An element that is not a string keeps its position under a marker, so it cannot drop out
    // unnoticed and let the remaining lines match.
    for (const Value& item : *array->as_array()) out.push_back(item.as_string() ? *item.as_string() : "(not a text)");
    return out;
}

// Replaces one {p} at a time and searches again from the start until none is left. The prefix
// itself must therefore not contain {p}, or the loop would never end.
std::string substituted(std::string text, const std::string& prefix) {
    for (std::size_t at; (at = text.find("{p}")) != std::string::npos;) text.replace(at, 3, prefix);
    return text;
}

TEST(SoftwarePlan, EffectLinesFollowThePrefixAndNothingIsWritten) {
    struct Case {
        const char* name;
        // Called with a path that does not exist yet. A case that does nothing here is planned
        // against a missing prefix.
        std::function<void(const std::string& p)> arrange;
        std::string operation;
        std::vector<std::string> extra;
        std::vector<std::string> effects;  // "{p}" stands for the prefix
    } cases[] = {
        {"install into a missing prefix", [](const std::string&) {}, "software_install", {},
         {DOWNLOAD_52, CHECK_52, "place them as {p}/1.0.52/vesk", "point {p}/bin/vesk at it"}},
        {"install into an empty prefix", [](const std::string& p) { make_dirs(p); }, "software_install", {},
         {DOWNLOAD_52, CHECK_52, "place them as {p}/1.0.52/vesk", "point {p}/bin/vesk at it"}},
        {"install over one version exposed",
         [](const std::string& p) {
             // Here bin/vesk is a plain file with the version named beside it, ending in a
             // newline, not a symlink as in the cases below. The plan must still name 1.0.49 as
             // the version it moves from.
             write_file(p + "/1.0.49/vesk", "#!/bin/sh\n", 0755);
             write_file(p + "/bin/vesk", "#!/bin/sh\n", 0755);
             write_file(p + "/bin/.vesk.version", "1.0.49\n");
             // The receipt comes after the tree, because record_version opens the version's
             // directory and records the digest of what it holds at that moment.
             record_version(p, "1.0.49");
         },
         "software_install", {"--software-version", "1.0.52"},
         {"move vesk from 1.0.49 to 1.0.52, keeping 1.0.49 where it is", DOWNLOAD_52, CHECK_52,
          "place them as {p}/1.0.52/vesk", "point {p}/bin/vesk at it"}},
        {"update with two versions, the requested one exposed",
         [](const std::string& p) {
             write_file(p + "/1.0.49/vesk", "#!/bin/sh\n", 0755);
             write_file(p + "/1.0.52/vesk", "#!/bin/sh\n", 0755);
             // This link is relative, so it resolves from bin to {p}/1.0.52/vesk. The removal case
             // below uses an absolute target for the same file.
             make_symlink("../1.0.52/vesk", p + "/bin/vesk");
             record_version(p, "1.0.49");
             record_version(p, "1.0.52");
         },
         "software_update", {},
         {"replace 1.0.52, which is already installed", DOWNLOAD_52, CHECK_52, "place them as {p}/1.0.52/vesk",
          "point {p}/bin/vesk at it"}},
        {"remove with two versions",
         [](const std::string& p) {
             // An empty directory is enough for 1.0.49: its receipt describes an empty tree, and
             // the removal must still list that version as the one left in place.
             make_dirs(p + "/1.0.49");
             write_file(p + "/1.0.52/vesk", "new", 0755);
             make_symlink(p + "/1.0.52/vesk", p + "/bin/vesk");
             record_version(p, "1.0.49");
             record_version(p, "1.0.52");
         },
         "software_remove", {},
         {"remove {p}/1.0.52, the 1.0.52 tree this provider installed", "remove {p}/bin/vesk",
          "leave 1.0.49 in place: this removal is of 1.0.52 only"}},
        // A directory no record describes is not taken for an installed version.
        {"install where a directory of the user's has the version's name",
         [](const std::string& p) { write_file(p + "/1.0.52/notes.txt", "mine\n"); }, "software_install", {},
         {"take {p}/1.0.52 as 1.0.52 only where it holds exactly what the download makes: no record of the prefix "
          "describes it",
          DOWNLOAD_52, CHECK_52, "place them as {p}/1.0.52/vesk", "point {p}/bin/vesk at it"}},
        {"remove from a missing prefix", [](const std::string&) {}, "software_remove", {},
         {"remove nothing: 1.0.52 is not installed under {p}"}},
    };
    // Each case gets a temporary directory of its own, so no prefix or target carries over from
    // the case before.
    for (const Case& c : cases) {
        TempDir dir;
        const std::string target = dir.join("target");
        const std::string prefix = dir.join("prefix");
        make_dirs(target);
        c.arrange(prefix);
        // Taken after the arrangement and over the whole temporary directory, not just the prefix.
        // A prefix created by planning, or a file put into the target, would then show up in the
        // comparison at the end.
        const auto before = snapshot_tree(dir.path());
        RunResult r = run_quiet(software_words(target, c.operation, prefix, c.extra));
        ASSERT_EQ(r.status, 0) << c.name << r.err;
        Value answer = answer_of(r);
        // The exit status does not tell a plan from a refusal, since a refusal in answer form also
        // ends with 0. The state member does.
        ASSERT_EQ(text_member(answer, "state"), "planned") << c.name << ": " << r.out;
        std::vector<std::string> expected;
        for (const std::string& line : c.effects) expected.push_back(substituted(line, prefix));
        // The lists are compared whole, so the order of the effects counts as much as their
        // wording, and an additional line fails the case.
        EXPECT_EQ(strings_of(answer.find("effects")), expected) << c.name;

        const Value* plan = answer.find("plan");
        ASSERT_TRUE(plan) << c.name;
        EXPECT_EQ(text_member(*plan, "operation"), c.operation) << c.name;
        EXPECT_EQ(text_member(*plan, "software_prefix"), prefix) << c.name;
        // Most of the cases name no version, so this also pins the default: without
        // --software-version the plan is for 1.0.52, for a removal as well.
        EXPECT_EQ(text_member(*plan, "software_version"), "1.0.52") << c.name;
        const std::string digest = text_member(*plan, "expected_software_digest");
        EXPECT_TRUE(core::is_digest_text(digest)) << c.name;
        // Two truth values are compared, which checks both directions at once. For the empty
        // prefix both sides are false: it exists, so its digest must not be the absent one.
        EXPECT_EQ(digest == ABSENT_PREFIX_DIGEST, !exists(prefix)) << c.name;
        const Value* artifacts = plan->find("software_artifacts");
        if (c.operation == "software_remove") {
            // A removal downloads nothing, so the member must be absent altogether, not present as
            // an empty array.
            EXPECT_EQ(artifacts, nullptr) << c.name;
        } else {
            ASSERT_TRUE(artifacts && artifacts->is_array() && artifacts->as_array()->size() == 1) << c.name;
            // Comparing the compact text fixes the member names, their order and the number's
            // form, and an added member would fail it too.
            EXPECT_EQ(core::json::to_compact(artifacts->as_array()->front()),
                      R"({"platform":"linux/x86_64","url":")" + URL_52 + R"(","sha256":")" + DIGEST_52 +
                          R"(","byte_length":100105202,"entry_point":"bin/vesk"})")
                << c.name;
        }
        EXPECT_EQ(snapshot_tree(dir.path()), before) << c.name;
    }
}

// The digest binds the prefix's content: the same prefix plans the same digest, a changed
// one another; the target's state directory name and the metadata directory are left out.
TEST(SoftwarePlan, TheDigestBindsThePrefixContent) {
    TempDir dir;
    const std::string target = dir.join("target");
    const std::string prefix = dir.join("prefix");
    make_dirs(target);
    write_file(prefix + "/1.0.52/vesk", "one", 0755);
    // Runs a fresh plan each time it is called. A refused plan gives an empty string; if every run
    // were refused, the final check for a different digest would fail.
    auto digest = [&] {
        Value answer = answer_of(run_quiet(software_words(target, "software_install", prefix)));
        const Value* plan = answer.find("plan");
        return plan ? text_member(*plan, "expected_software_digest") : std::string();
    };
    const std::string first = digest();
    // A second run over an unchanged prefix: nothing that varies from one run to the next may
    // enter the digest.
    EXPECT_EQ(digest(), first);
    write_file(prefix + "/.vesk-setup-system/ignored", "");
    write_file(prefix + "/.quarn-software/records.lock", "");
    EXPECT_EQ(digest(), first);
    // "two" has the same length and mode as "one", so a digest made of names, sizes and modes
    // alone would not change here. The file's bytes have to count.
    write_file(prefix + "/1.0.52/vesk", "two", 0755);
    EXPECT_NE(digest(), first);
}

TEST(SoftwarePlan, Refusals) {
    TempDir dir;
    const std::string target = dir.join("target");
    const std::string prefix = dir.join("prefix");
    make_dirs(target);
    // Apart from the rest, which is compared whole afterwards (a comparison would read it).
    TempDir fifo_dir;
    const std::string piped = fifo_dir.join("piped");
    make_dirs(piped);
    // Opening a FIFO for reading normally blocks until a writer appears. With one in the place of
    // bin, planning has to answer with the observation refusal and not hang.
    ASSERT_EQ(::mkfifo((piped + "/bin").c_str(), 0644), 0);
    const std::string observation = "software prefix is changing, inaccessible or exceeds its observation limits";
    struct Case {
        std::string operation;
        // The complete words of the request, so that a case can leave out --prefix, as the removal
        // below does.
        std::vector<std::string> words;
        std::string code;
        std::string detail;
    } cases[] = {
        {"software_install", software_words(target, "software_install", prefix, {"--software-version", "1.0.5"}),
         "unsupported_operation",
         "this build names vesk 1.0.52 and 1.0.49; it cannot install 1.0.5, and installing one it does name instead "
         "would be answering a question nobody asked"},
        {"software_update", software_words(target, "software_update", prefix), "provider_unavailable",
         "there is no vesk under " + prefix + " to update; software_install is the operation that puts one there"},
        {"software_remove", plan_words(target, "software_remove"), "provider_unavailable",
         "software operations require an absolute --prefix, separate from --target"},
        {"software_install", software_words(target, "software_install", piped), "provider_unavailable",
         observation},
    };
    // One snapshot covers all the requests, including the relative prefix at the end: none of them
    // may create the prefix or touch the target.
    const auto before = snapshot_tree(dir.path());
    for (const Case& c : cases) {
        RunResult r = run_quiet(c.words);
        EXPECT_EQ(r.out, refusal_line(c.code, c.detail)) << c.operation << " " << c.detail;
        EXPECT_EQ(r.status, 0);
    }
    // A relative prefix does not get past the command line.
    RunResult relative = run_quiet(software_words(target, "software_install", "relative/prefix"));
    // This failure takes another form than the refusals above: nothing on standard output, the
    // message on standard error and status 1, where a refusal is an answer on standard output with
    // status 0.
    EXPECT_EQ(relative.out, "");
    EXPECT_EQ(relative.err, "vesk-setup-system: provider_unavailable: --prefix relative/prefix is not an absolute path\n");
    EXPECT_EQ(relative.status, 1);
    EXPECT_EQ(snapshot_tree(dir.path()), before);
}

// What the apply must refuse in the state planning reads is refused by the plan, in the
// apply's words, as a refusal of now (provider_unavailable, stale): a new prefix whose
// parent is missing, an expiry already past. A plan made before the state changed is
// applied as it always was: refused by the apply, in its own words.
TEST(SoftwarePlan, WhatItsApplyMustRefuseIsRefusedAtPlanning) {
    const std::string PAST = "2000-01-01T00:00:00.000Z";
    const std::string EXPIRED = "this plan expired before it was applied; no effect was made";
    {
        SCOPED_TRACE("the parent of a new prefix missing");
        SoftwareWorld w;
        const std::string parent = w.dir.join("opt/missing");
        w.prefix = parent + "/vesk";
        const auto before = snapshot_tree(w.dir.path());
        RunResult r = run_program(software_words(w.target, "software_install", w.prefix), w.options);
        // Planning and applying share the text of the system error, but only planning adds the
        // advice to create the directory, and their codes differ: provider_unavailable here,
        // recovery_required from the apply below.
        EXPECT_EQ(r.out, refusal_line("provider_unavailable", "cannot open " + parent +
                                                                   ": No such file or directory (os error 2); create "
                                                                   "it first"));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(snapshot_tree(w.dir.path()), before);
        // The parent exists just long enough for a plan to be made and is then taken away again.
        // rmdir removes only an empty directory, so this also relies on planning having left
        // nothing in it.
        make_dirs(parent);
        const Value plan = w.plan();
        ::rmdir(parent.c_str());
        EXPECT_EQ(w.apply(plan, w.with_artifact()).out,
                  refusal_line("recovery_required", "cannot open " + parent + ": No such file or directory (os error 2)"));
        // The refused apply must not make the missing parent on its own.
        EXPECT_FALSE(exists(parent));
    }
    for (const std::string operation : {"software_install", "software_remove"}) {
        SCOPED_TRACE(operation + ", an expiry already past");
        SoftwareWorld w;
        // The next statement overwrites the word that follows --expires-at, so the words from
        // plan_words must hold that option with its value.
        std::vector<std::string> words = software_words(w.target, operation, w.prefix);
        *(std::find(words.begin(), words.end(), "--expires-at") + 1) = PAST;
        RunResult r = run_program(words, w.options);
        EXPECT_EQ(r.out, refusal_line("stale", EXPIRED));
        // Planned with a valid expiry and changed afterwards, because planning would refuse the
        // past one. This is how the apply gets to meet an expired plan at all.
        Value plan = w.plan(operation);
        plan.set("expires_at", PAST);
        // Only the install is given an artifact; a removal has nothing to download and is applied
        // without one.
        EXPECT_EQ(w.apply(plan, operation == "software_install" ? w.with_artifact() : std::vector<std::string>{}).out,
                  refusal_line("stale", EXPIRED));
        // Neither the refused plan nor the refused apply may have created the prefix, whichever
        // operation was asked for.
        EXPECT_FALSE(exists(w.prefix));
    }
}

// The program built from the fixture table pins the stand-in programs by their real
// digests and lengths.
TEST(SoftwarePlan, TheFixtureTableProgramPinsTheStandInPrograms) {
    TempDir dir;
    const std::string target = dir.join("target");
    make_dirs(target);
    RunOptions options;
    // Selects the program built with the fixture table. The earlier tests that use run_quiet
    // expect the production row with its placeholder values.
    options.program = fixture_program_path();
    for (const std::string version : {"1.0.52", "1.0.49"}) {
        RunResult r = run_program(
            software_words(target, "software_install", dir.join("prefix"), {"--software-version", version}), options);
        Value answer = answer_of(r);
        const Value* plan = answer.find("plan");
        ASSERT_TRUE(plan) << r.out;
        const Value* artifacts = plan->find("software_artifacts");
        ASSERT_TRUE(artifacts && artifacts->is_array() && artifacts->as_array()->size() == 1);
        const Value& artifact = artifacts->as_array()->front();
        const std::string bytes = read_file(software_fixture_path(version));
        EXPECT_EQ(text_member(artifact, "sha256"), core::sha256_digest_text(bytes));
        EXPECT_EQ(core::json::to_compact(*artifact.find("byte_length")), std::to_string(bytes.size()));
        EXPECT_EQ(text_member(artifact, "url"), "https://downloads.mirel.dev/cli/vesk-" + version + "-linux-x86_64");
    }
    RunOptions stand_in;
    stand_in.program = software_fixture_path("1.0.49");
    // One variable is set and the other removed, so the expected output does not depend on the
    // environment the tests run in. HOME is left alone, and its expected value is read from the
    // test process.
    stand_in.env = {{"VESK_HOME", "/h"}};
    stand_in.unset_env = {"VESK_DISABLE_AUTOUPDATER"};
    RunResult ran = run_program({"--exit=3", "two words"}, stand_in);
    EXPECT_EQ(ran.out, "vesk 1.0.49\narg --exit=3\narg two words\nVESK_HOME=/h\nVESK_DISABLE_AUTOUPDATER=(unset)\nHOME=" +
                           core::sys::getenv("HOME").value_or("(unset)") + "\n");
    EXPECT_EQ(ran.status, 3);
}

}  // namespace
}  // namespace vss::testing::software_plan_test
