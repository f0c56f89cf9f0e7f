// status --json on temporary targets: the exact answer where it is deterministic, the
// members that matter elsewhere, and that nothing in the target is ever written.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/backup/slot_record.hpp"
#include "core/digest/sha256.hpp"
#include "core/fs/canonical_target.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/state/journal.hpp"
#include "core/state/provider_state.hpp"
#include "core/sys/sys.hpp"
#include "engine/capture/backup_capture.hpp"
#include "engine/capture/native_coverage.hpp"
#include "engine/state/target_state_dir.hpp"
#include "support/files.hpp"
#include "support/out_of_memory.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing::status_test {
namespace {

// Expected as the digest both of an empty target and of one that holds only files no record names,
// since the digest covers recorded files alone.
const std::string EMPTY_DIGEST = core::sha256_digest_text("");
// The section as it is hashed for section_sha256: both marker lines belong to it, and so does the
// newline after the closing one.
const std::string REGION = ":::begin-olvo\nconsumer rules\n:::end-olvo\n";
// Text before and after the section makes the file's digest differ from the section's, so an
// answer that hashed the whole file as the section would not match.
const std::string AGENTS = "# agents\n" + REGION + "user tail\n";
// Left open inside the quotes of the reason, so that refusal() can continue it with a code. On its
// own it serves to check that an answer is not a refusal.
const std::string REFUSED = R"({"state":"refused","rejected":true,"reason":")";

// The tree digest of regular files of mode 0644, computed here from its definition.
std::string files_digest(const std::vector<std::pair<std::string, std::string>>& sorted_files) {
    // The order of the list goes into the digest and nothing is sorted here, so callers must pass
    // the files in path order.
    std::string framed;
    for (const auto& [path, content] : sorted_files) {
        // The NULs are added as characters because a string literal would end at its first NUL. A
        // file "a" holding "x" is framed as a, NUL, file:-, NUL, the digest text of "x", NUL.
        framed += path + '\0' + "file:-" + '\0' + core::sha256_digest_text(content) + '\0';
    }
    return core::sha256_digest_text(framed);
}

// Quotes and escapes through the JSON writer, so that a temporary path can stand in an expected
// answer whatever characters it holds.
std::string json_text(const std::string& text) { return core::json::to_compact(core::json::Value(text)); }

// Gives each test a fresh target directory, helpers that lay out an install below it and run the
// command on it, and the pieces from which the exact expected answer is put together.
class StatusCommand : public ::testing::Test {
protected:
    void SetUp() override {
        make_dirs(dir.join("t"));
        // The answer names the canonical target, so the expected texts must hold the resolved path
        // even where the temporary directory is reached through a link. The directory has to exist
        // before it can be resolved.
        target = *core::sys::realpath(dir.join("t"));
    }

    std::string at(const std::string& relative) const { return target + "/" + relative; }

    // Runs the command and requires that it changed nothing below the target.
    RunResult status(std::vector<std::string> extra = {}) const {
        const auto before = snapshot_tree(target);
        std::vector<std::string> args{"status", "--target", target, "--json"};
        args.insert(args.end(), extra.begin(), extra.end());
        RunResult result = run_program(args);
        // A refusal is an answer too and also ends with 0 and an empty error output, which is why
        // the refusal tests can run through this helper.
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(snapshot_tree(target), before);
        return result;
    }

    // One member of the answer, as compact JSON.
    std::string member(const RunResult& result, std::string_view key) const {
        auto value = core::json::parse(result.out);
        EXPECT_TRUE(value) << result.out;
        // Output that does not parse, or a key that is absent, is recorded as a failure and gives
        // an empty string, so the caller goes on to a failed comparison instead of a null
        // dereference.
        const core::json::Value* found = value ? value->find(key) : nullptr;
        EXPECT_NE(found, nullptr) << key;
        return found ? core::json::to_compact(*found) : "";
    }

    // The whole line of a refusal with its newline. The code goes in as it stands, while the
    // detail is escaped because it often holds a path. For the code "c" and the detail "d" the
    // line ends in "reason":"c","detail":"d"}.
    std::string refusal(std::string_view code, const std::string& detail) const {
        return REFUSED + std::string(code) + R"(","detail":)" + json_text(detail) + "}\n";
    }

    // The target as an install left it: two files and the provider state recording them.
    core::ProviderState install() const {
        write_file(at("AGENTS.md"), AGENTS);
        write_file(at("skills/a/SKILL.md"), "skill");
        core::ProviderState s;
        s.provider_id = "vesk-setup-system";
        s.provider_version = "0.0.94";
        s.provider_build_digest = "sha256:build";
        s.provider_release_digest = "sha256:release";
        s.harness_id = "vesk-build";
        s.canonical_target = target;
        // Worked out from the constants and not from the disk, so a test that edits a file
        // afterwards still knows the identity that was recorded.
        s.target_identity_digest = installed_digest();
        s.setup_stable_id = "baseline";
        s.setup_version = "1.0.0";
        s.setup_definition_digest = "sha256:definition";
        s.component_refs = {"instruction.main"};
        s.projection_profile_digest = "sha256:profile";
        s.provider_plan_digest = "sha256:plan";
        s.operation_id = "op-install";
        s.target_precondition_digest = "sha256:pre";
        s.native_ownership = {"AGENTS.md", "skills"};
        // The ownership rows of the answer follow these files, not the roots above: "skills" gets
        // no row of its own, "skills/a/SKILL.md" does.
        s.written_paths = {"AGENTS.md", "skills/a/SKILL.md"};
        // Only a name in the record: no such slot is created here, so the answer repeats the name
        // while its list of backups stays empty.
        s.backup_ref = "slot-000000000001";
        s.drift_state = core::DriftState::local_drift;  // the report says what it measures
        write_state(s);
        return s;
    }
    // As install, with `count` skill files recorded besides the instruction file; the
    // recorded files and their contents, in path order.
    std::vector<std::pair<std::string, std::string>> install_many(int count) const {
        // Starts from the plain install for its other members. The record written there is
        // replaced below, once the additional files exist.
        core::ProviderState s = install();
        std::vector<std::pair<std::string, std::string>> files = {{"AGENTS.md", AGENTS}};
        for (int i = 0; i < count; ++i) {
            std::string number = std::to_string(i);
            // Padding to five digits makes path order the same as number order: 7 becomes
            // f00007.md and 1999 becomes f01999.md. A number of more than five digits would wrap
            // the unsigned subtraction, so count must stay within 100000.
            std::string path = "skills/many/f" + std::string(5 - number.size(), '0') + number + ".md";
            write_file(at(path), "skill " + number + "\n");
            files.emplace_back(path, "skill " + number + "\n");
        }
        files.emplace_back("skills/a/SKILL.md", "skill");
        // The file under skills/a was added last but belongs before those under skills/many. The
        // digest, the recorded paths and the expected rows all take their order from this list.
        std::sort(files.begin(), files.end());
        s.written_paths.clear();
        for (const auto& file : files) s.written_paths.push_back(file.first);
        // Paths and identity must change together. With the digest of the two-file install left in
        // place, the larger set would be reported as drifted.
        s.target_identity_digest = files_digest(files);
        write_state(s);
        return files;
    }
    void write_state(const core::ProviderState& s) const { EXPECT_TRUE(core::write_provider_state(target, s)); }
    std::string installed_digest() const { return files_digest({{"AGENTS.md", AGENTS}, {"skills/a/SKILL.md", "skill"}}); }

    std::string state_dir() const { return at(".vesk-setup-system"); }
    // The slot tests lay out their directories here by hand, and the native slot test expects the
    // pool opened by the engine to be this same place.
    std::string pool() const { return state_dir() + "/backups"; }

    // The fourteen members after the record; `provider_state` and `region` as JSON text.
    std::string table(const std::string& state, const std::string& digest, const std::string& provider_state,
                      const std::string& ownership, const std::string& region,
                      const std::string& shadowed = "[]") const {
        // The braces are left to the caller. The digest goes in twice, as target_digest and as
        // target_identity_digest, because without a spliced record both are what was measured. The
        // journal, backups and cleanup state are fixed, so this suits only targets that have no
        // journal and no slots.
        return R"("shadowed_by":)" + shadowed + R"(,"cleanup_state":"none","state":")" + state +
               R"(","target_digest":")" + digest +
               R"(","protocol_version":3,"provider_id":"vesk-setup-system","harness_id":"vesk-build","canonical_target":)" +
               json_text(target) + R"(,"target_identity_digest":")" + digest + R"(","provider_state":)" + provider_state +
               R"(,"configuration_ownership":)" + ownership + R"(,"journal":null,"backups":[],"instruction_region":)" +
               region;
    }

    TempDir dir;
    std::string target;
};

// A file that is not there still gets an object with its path. The null region is a different
// answer, given when the recorded scope leaves the instruction file out.
const std::string NO_REGION = R"({"path":"AGENTS.md","present":false,"section_present":false,"section_sha256":null})";
const std::string INSTALLED_OWNERSHIP =
    R"([{"path":"AGENTS.md","ownership":"whole","parser_id":null,"ownership_keys":[]},)"
    R"({"path":"skills/a/SKILL.md","ownership":"whole","parser_id":null,"ownership_keys":[]}])";

// The argument is the section with its markers, not the whole file.
std::string region_present(const std::string& region) {
    return R"({"path":"AGENTS.md","present":true,"section_present":true,"section_sha256":")" +
           core::sha256_digest_text(region) + "\"}";
}

// The recorded identity and the drift are separate arguments because an edited target still
// reports the identity of its install beside the drift measured now.
std::string readable_state(const std::string& recorded, const std::string& drift) {
    return R"({"present":true,"readable":true,"setup_stable_id":"baseline","setup_version":"1.0.0",)"
           R"("operation_id":"op-install","backup_ref":"slot-000000000001","recorded_identity":")" +
           recorded + R"(","drift_state":")" + drift + "\"}";
}

TEST_F(StatusCommand, AnEmptyTargetIsMissingAndGetsNoStateDirectory) {
    RunResult result = status();
    // With no record to put in front, the answer opens directly with the table's members.
    EXPECT_EQ(result.out, "{" + table("missing", EMPTY_DIGEST, R"({"present":false})", "[]", NO_REGION) + "}\n");
    EXPECT_FALSE(exists(state_dir()));
}

TEST_F(StatusCommand, UserFilesAreUnmanagedAndAnAliasIsReported) {
    write_file(at("notes.txt"), "mine");
    write_file(at("AGENTS.md"), "plain\n");
    // The two spellings are two files only where file names are case-sensitive. Elsewhere this
    // write would replace AGENTS.md and there would be no alias to report.
    write_file(at("Agents.md"), "other spelling\n");
    const std::string shadowed =
        R"([{"name":"Agents.md","over":"AGENTS.md","effect":"an accepted spelling of the instruction file; which of )"
        R"(the three the product reads when several exist is not documented, so its presence is reported, not )"
        R"(resolved"}])";
    // The file exists but has no marker lines, so it is present without a section and the digest
    // is null.
    const std::string region = R"({"path":"AGENTS.md","present":true,"section_present":false,"section_sha256":null})";
    // The target holds three files, yet its digest is that of an empty one, because no record
    // claims them.
    EXPECT_EQ(status().out,
              "{" + table("unmanaged", EMPTY_DIGEST, R"({"present":false})", "[]", region, shadowed) + "}\n");
}

// The recorded state's members as an unchanged install splices them in front, then the
// table's members; `written` and `ownership` as JSON text.
std::string clean_answer(const std::string& target, const std::string& d, const std::string& written,
                         const std::string& ownership) {
    // Five of the table's fourteen members (the protocol version, provider, harness, canonical
    // target and target identity) are already in the record, so the tail after it has only the
    // other nine. A member must not appear twice.
    return R"({"state_schema":4,"protocol_version":3,"provider_id":"vesk-setup-system","provider_version":"0.0.94",)"
           R"("provider_build_digest":"sha256:build","provider_release_digest":"sha256:release","harness_id":"vesk-build",)"
           R"("canonical_target":)" +
           json_text(target) + R"(,"target_identity_digest":")" + d +
           R"(","setup_stable_id":"baseline","setup_version":"1.0.0","setup_version_passport_digest":null,)"
           R"("setup_definition_digest":"sha256:definition","component_refs":["instruction.main"],"bundle_format":null,)"
           R"("bundle_digest":null,"artifact_digest":null,"projection_profile_digest":"sha256:profile",)"
           R"("provider_plan_digest":"sha256:plan","operation_id":"op-install","target_precondition_digest":"sha256:pre",)"
           R"("native_ownership":["AGENTS.md","skills"],"written_paths":)" +
           written +
           R"(,"backup_ref":"slot-000000000001","previous_verified_identity":null,"drift_state":"clean",)"
           R"("shadowed_by":[],"cleanup_state":"none","state":"managed","target_digest":")" +
           d + R"(","provider_state":)" + readable_state(d, "clean") + R"(,"configuration_ownership":)" + ownership +
           R"(,"journal":null,"backups":[],"instruction_region":)" + region_present(REGION) + "}\n";
}

TEST_F(StatusCommand, AnUnchangedInstallSplicesItsRecordInFront) {
    install();
    // The record on disk says local_drift, while the expected text says clean in both places: the
    // answer carries the measured drift, not the stored one.
    EXPECT_EQ(status().out,
              clean_answer(target, installed_digest(), R"(["AGENTS.md","skills/a/SKILL.md"])", INSTALLED_OWNERSHIP));
}

// An answer many times larger than the pieces it is written in arrives whole and exact.
TEST_F(StatusCommand, AnAnswerOfThousandsOfRecordsArrivesWhole) {
    const std::vector<std::pair<std::string, std::string>> files = install_many(2000);
    std::string written = "[";
    std::string ownership = "[";
    for (const auto& [path, content] : files) {
        // A length above one means that something follows the opening bracket, so the first row
        // gets no comma. Both lists grow together, and one test serves for both.
        if (written.size() > 1) {
            written += ',';
            ownership += ',';
        }
        written += json_text(path);
        ownership += R"({"path":)" + json_text(path) + R"(,"ownership":"whole","parser_id":null,"ownership_keys":[]})";
    }
    written += ']';
    ownership += ']';
    const std::string expected = clean_answer(target, files_digest(files), written, ownership);
    // Keeps the test honest: were the pieces made larger or the rows shorter, an answer that fits
    // in a few pieces would pass without trying what is tested here.
    ASSERT_GT(expected.size(), 3 * core::json::CompactStream::CHUNK);
    EXPECT_EQ(status().out, expected);
}

// The recorded files of a large target are hashed by reader threads. Those running out of
// memory fail the measurement, and the report is that refusal; the next run measures the
// target as ever.
TEST_F(StatusCommand, ReadersThatRunOutOfMemoryRefuseTheReport) {
    if (!allocations_can_fail()) GTEST_SKIP() << "the sanitizer's runtime stands in for malloc";
    install_many(4000);
    const std::vector<std::string> words = {"status", "--target", target, "--json"};
    // Which files the readers take rather than the walking thread is the scheduler's
    // choice: a run in which they took none is run again.
    OutOfMemoryRun failed;
    // Stops at the first run in which an allocation failed, and also at one ended by a signal, so
    // that a crash is reported below and not hidden by another attempt.
    for (int attempt = 0; attempt < 5 && failed.failed_allocations == 0 && failed.run.signal == 0; ++attempt) {
        failed = run_program_out_of_memory(words, DIGEST_BUFFER, dir);
    }
    ASSERT_EQ(failed.run.signal, 0);
    // Without a failed allocation there is no refusal to compare, and this depends on scheduling,
    // so the test is skipped and not failed.
    if (failed.failed_allocations == 0) GTEST_SKIP() << "in five runs the readers took no file from the walking thread";
    EXPECT_EQ(failed.run.status, 0);
    EXPECT_EQ(failed.run.out, refusal("provider_unavailable", "cannot read the files beneath " + target + ": out of memory"));
    EXPECT_EQ(failed.run.err, "");
    // The same target with memory available must give a report. The search covers the whole
    // output, so a refusal anywhere in it fails the check.
    EXPECT_EQ(status().out.find(REFUSED), std::string::npos);
}

// An output that fails while the answer is written (a full device, a reader that goes
// away after the first bytes) ends the command with status 1, never as a success.
TEST_F(StatusCommand, AnOutputThatFailsMidwayEndsWithStatusOne) {
    // The answer must be larger than a pipe can hold, or the program could finish before the
    // reader goes away and end with 0. Each file adds about 114 bytes in its two lists, so two
    // thousand make some 228,000, against the usual 65,536 of a Linux pipe.
    install_many(2000);
    struct Case {
        std::string name;
        bool full_device;
    };
    for (const Case& c : std::vector<Case>{{"a full device", true}, {"a reader that goes away", false}}) {
        // The device does not exist on every platform. Where it is missing only this case is left
        // out.
        if (c.full_device && !exists("/dev/full")) continue;
        // Minus one marks the case without a pipe, so the child knows whether it has a read end to
        // close.
        int fds[2] = {-1, -1};
        if (!c.full_device) {
            ASSERT_EQ(::pipe(fds), 0);
        }
        const int out = c.full_device ? ::open("/dev/full", O_WRONLY) : fds[1];
        ASSERT_GE(out, 0) << c.name;
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::dup2(out, 1);
            // Whatever the program says about its failing output stays out of the test's own log.
            int null_fd = ::open("/dev/null", O_WRONLY);
            ::dup2(null_fd, 2);
            // The child inherits the read end as well. Left open, it would count as a reader after
            // the parent closes its own, and the program would block on a full pipe instead of
            // getting a write error.
            if (fds[0] >= 0) ::close(fds[0]);
            std::string program = program_path();
            std::vector<std::string> words = {program, "status", "--target", target, "--json"};
            std::vector<char*> argv;
            // The pointers lead into the strings of words, which must therefore stay alive and
            // unchanged until the exec.
            for (std::string& w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            // Reached only when the exec fails. _exit skips the exit handlers and buffered output
            // copied from the test process, and 127 cannot be taken for the expected 1.
            _exit(127);
        }
        ::close(out);
        if (!c.full_device) {
            char first[100];
            // Waits until the answer has begun, so the reader goes away in the middle of it and
            // not before the first write.
            EXPECT_GT(::read(fds[0], first, sizeof first), 0) << c.name;
            ::close(fds[0]);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // By default a write to a pipe without readers kills the process with SIGPIPE, so a normal
        // exit is required first and the status is looked at only after that.
        ASSERT_TRUE(WIFEXITED(status)) << c.name << ": ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 1) << c.name;
    }
}

TEST_F(StatusCommand, AChangedFileIsLocalDriftWithoutTheRecord) {
    install();
    write_file(at("skills/a/SKILL.md"), "edited");
    const std::string now = files_digest({{"AGENTS.md", AGENTS}, {"skills/a/SKILL.md", "edited"}});
    // The measured digest stands in the table and the installed one in the provider state. The
    // record's members are not spliced in, since they would present the old identity as that of
    // the target.
    EXPECT_EQ(status().out, "{" +
                                table("managed", now, readable_state(installed_digest(), "local_drift"),
                                      INSTALLED_OWNERSHIP, region_present(REGION)) +
                                "}\n");
}

TEST_F(StatusCommand, APublishedJournalIsRecoveryOwed) {
    install();
    struct Case {
        core::JournalPhase phase;
        std::string cleanup;
        std::string journal;
    };
    const std::vector<Case> cases = {
        {core::JournalPhase::prepared, R"("required")",
         R"({"phase":"prepared","operation":"replace","operation_id":"op-2"})"},
        {core::JournalPhase::committed, R"("pending")",
         R"({"phase":"committed","operation":"replace","operation_id":"op-2"})"},
    };
    // Both cases use one state directory, so the second journal takes the place of the first.
    for (const Case& c : cases) {
        core::Journal journal;
        journal.phase = c.phase;
        journal.operation_id = "op-2";
        journal.operation = "replace";
        journal.plan_digest = "sha256:plan2";
        journal.target_precondition_digest = installed_digest();
        journal.backup_ref = "slot-000000000001";
        ASSERT_TRUE(core::write_journal(journal, state_dir()));
        RunResult result = status();
        EXPECT_EQ(member(result, "cleanup_state"), c.cleanup);
        EXPECT_EQ(member(result, "journal"), c.journal);
        // An unfinished operation shows in the cleanup state and the journal only: the files still
        // match the record, so the target stays managed. As status() compares the tree, reporting
        // must not clear the journal either.
        EXPECT_EQ(member(result, "state"), R"("managed")");
    }
}

TEST_F(StatusCommand, ListsCompletedSlotsNewestFirstWithTheirHolds) {
    install();
    core::BackupPool backups{pool(), core::BACKUP_KEEP_COUNT};
    // Without a setup the answer has a null setup_id, with one its text; the two slots below cover
    // both.
    auto record = [](const std::string& name, const std::string& operation, std::optional<std::string> setup) {
        core::SlotRecord r;
        r.backup_ref = name;
        r.operation = operation;
        r.operation_id = "op-" + name;
        r.target_identity_digest = EMPTY_DIGEST;
        r.setup_id = std::move(setup);
        return r;
    };
    make_dirs(pool() + "/slot-000000000001/payload");
    make_dirs(pool() + "/slot-000000000002/payload");
    make_dirs(pool() + "/slot-000000000003/payload");  // incomplete: no slot.json
    ASSERT_TRUE(core::write_backup_record(pool() + "/slot-000000000001",
                                          record("slot-000000000001", "install", std::nullopt)));
    ASSERT_TRUE(core::write_backup_record(pool() + "/slot-000000000002",
                                          record("slot-000000000002", "replace", "baseline")));
    // An empty hold file still holds the slot, and the answer then says that no reason was
    // recorded.
    write_file(pool() + "/slot-000000000001/HELD", "");
    write_file(pool() + "/slot-000000000003/HELD", "not a completed slot");
    // The third slot is missing although it has a hold file, because only a slot with a slot.json
    // counts as completed.
    EXPECT_EQ(member(status(), "backups"),
              R"([{"backup_ref":"slot-000000000002","operation":"replace","setup_id":"baseline","held":false,)"
              R"("hold_reason":null},{"backup_ref":"slot-000000000001","operation":"install","setup_id":null,)"
              R"("held":true,"hold_reason":"no reason recorded"}])");

    // The newline that ends the file is not part of the reason reported.
    write_file(pool() + "/slot-000000000002/HELD", "keep this one\n");
    EXPECT_EQ(member(status(), "backups"),
              R"([{"backup_ref":"slot-000000000002","operation":"replace","setup_id":"baseline","held":true,)"
              R"("hold_reason":"keep this one"},{"backup_ref":"slot-000000000001","operation":"install",)"
              R"("setup_id":null,"held":true,"hold_reason":"no reason recorded"}])");
}

TEST_F(StatusCommand, ANativeSlotIsVerifiedAndComparedWithTheTargetToday) {
    install();
    // The slot is made by the engine's own calls, not written by hand, because its payload has to
    // match its snapshot for the first check.
    auto canonical = core::canonicalize_target(target, ".vesk-setup-system");
    ASSERT_TRUE(canonical) << canonical.error().display();
    auto opened = engine::open_target_state_dir(*canonical);
    ASSERT_TRUE(opened) << opened.error().display();
    auto captured = engine::capture_native_coverage(target, std::nullopt);
    ASSERT_TRUE(captured);
    engine::SlotOrigin origin;
    origin.operation = "backup";
    origin.operation_id = "op-backup";
    origin.target_identity_digest = installed_digest();
    auto slot = engine::create_native_backup_payload(opened->pool, target, captured->snapshot, origin);
    ASSERT_TRUE(slot) << slot.error().display();
    auto digest = core::native_snapshot_digest(captured->snapshot);
    ASSERT_TRUE(digest);
    const core::NativeSnapshot& saved = captured->snapshot;
    // The slot's name, digest, roots and exclusions come from the capture itself. Only the two
    // verdicts vary: whether the payload still matches its snapshot, and how the target compares
    // with it now.
    auto expected = [&](const std::string& verification, const std::string& target_state) {
        return R"([{"backup_ref":")" + *slot +
               R"(","operation":"backup","setup_id":null,"held":true,"hold_reason":"preserved native setup",)"
               R"("native_snapshot":{"digest":")" +
               *digest + R"(","base_root":"target","operation_id":"op-backup","roots":)" +
               core::json::to_compact(core::json::string_array(saved.roots)) +
               R"(,"excluded":)" + core::json::to_compact(core::json::string_array(saved.excluded)) +
               R"(,"verification":")" + verification + R"(","target_state":")" + target_state + "\"}}]";
    };
    EXPECT_EQ(member(status(), "backups"), expected("verified", "matches"));

    // Changes the target but not the slot, so the payload stays verified while the comparison
    // turns to differs.
    write_file(at("skills/a/SKILL.md"), "edited");
    EXPECT_EQ(member(status(), "backups"), expected("verified", "differs"));

    // A payload that no longer matches its snapshot cannot be trusted; a link in the
    // coverage cannot be captured. Neither is a refusal.
    write_file(pool() + "/" + *slot + "/payload/skills/a/SKILL.md", "tampered");
    EXPECT_EQ(member(status(), "backups"), expected("unavailable", "differs"));
    make_symlink("/nonexistent", at("skills/link"));
    EXPECT_EQ(member(status(), "backups"), expected("unavailable", "unavailable"));
}

TEST_F(StatusCommand, AUserRootTargetIsMeasuredUnderItsRecordedScope) {
    write_file(at("skills/a/SKILL.md"), "skill");
    write_file(at("AGENTS.md"), AGENTS);  // outside the scope: neither measured nor reported
    core::ProviderState s;
    s.provider_id = "vesk-setup-system";
    s.provider_version = "0.0.94";
    s.provider_build_digest = "sha256:build";
    s.harness_id = "vesk-build";
    s.canonical_target = target;
    // Covers the skill alone. Were the instruction file measured too, the digest would not match
    // and the drift expected below would not be clean.
    s.target_identity_digest = files_digest({{"skills/a/SKILL.md", "skill"}});
    s.operation_id = "op-scoped";
    s.target_precondition_digest = "sha256:pre";
    s.native_ownership = {"skills"};
    s.written_paths = {"skills/a/SKILL.md"};
    write_state(s);
    RunResult recorded = status();
    EXPECT_EQ(member(recorded, "instruction_region"), "null");
    EXPECT_EQ(member(recorded, "drift_state"), R"("clean")");
    // The scope is taken from the record when the option is absent, so naming it outright must
    // give the same bytes.
    EXPECT_EQ(recorded.out, status({"--target-scope", "user_root"}).out);
}

TEST_F(StatusCommand, AnAmbiguousInstructionFileHasNoSection) {
    // A complete section followed by a second opening marker: the answer does not settle for the
    // first pair but reports no section at all.
    write_file(at("AGENTS.md"), REGION + ":::begin-olvo\n");
    EXPECT_EQ(member(status(), "instruction_region"),
              R"({"path":"AGENTS.md","present":true,"section_present":false,"section_sha256":null})");
}

TEST_F(StatusCommand, Refusals) {
    // The scope is refused before anything of the target but its canonical path is read.
    write_file(at("QUARN-VESK-PROVIDER.json"), "{");
    // The state file is already broken here, so getting the refusal of the scope and not that of
    // the file shows which check comes first.
    EXPECT_EQ(status({"--target-scope", "project"}).out,
              refusal("unsupported_operation",
                      "--target-scope project names a target this provider publishes no projection profile for"));
    EXPECT_EQ(status().out,
              refusal("provider_unavailable", at("QUARN-VESK-PROVIDER.json") + " does not parse as JSON"));

    // The older schema number decides: the file is refused even though it lists a written path.
    write_file(at("QUARN-VESK-PROVIDER.json"), R"({"state_schema":3,"written_paths":["AGENTS.md"]})");
    EXPECT_EQ(status().out,
              refusal("unsupported_operation",
                      "an operation acts on the files this provider recorded writing, and " + target +
                          " holds a state file written before this build recorded them. Refused rather than widened "
                          "to AGENTS.md, config.toml, sandbox.toml, skills, agents, plugins, hooks, workflows, rules, "
                          "commands, personas, roles whole. Move " + target +
                          "/QUARN-VESK-PROVIDER.json aside and install again to establish a record (the files stay "
                          "as they are, and the install's backup keeps what it replaces), or point --target at this "
                          "product's own configuration home."));

    // Puts a valid record in place of the refused one, so that the next run gets as far as reading
    // the slots.
    install();
    // A slot without a slot.json is merely left out of the list, but one whose record cannot be
    // parsed refuses the whole report.
    write_file(pool() + "/slot-000000000001/slot.json", "{");
    EXPECT_EQ(status().out, refusal("provider_unavailable", pool() + "/slot-000000000001/slot.json does not parse "
                                                                     "as a backup record"));

    write_file(at("file"), "");
    // Run directly because status() names the fixture's own target. The path is below the resolved
    // target, so it appears unchanged in the message.
    RunResult not_a_directory = run_program({"status", "--target", at("file"), "--json"});
    EXPECT_EQ(not_a_directory.out, refusal("provider_unavailable", "target " + at("file") + " is not a directory"));
}

}  // namespace
}  // namespace vss::testing::status_test
