#include "core/software/step_runner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "core/digest/sha256.hpp"
#include "core/software/bound_operation.hpp"
#include "core/software/installation_record.hpp"
#include "core/software/operation_admission.hpp"
#include "core/software/operation_scope.hpp"
#include "core/software/operations_table.hpp"
#include "core/software/preparation_record.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/prefix_fixture.hpp"
#include "core/software/prefix_tree.hpp"
#include "core/software/receipt.hpp"
#include "core/software/removal_record.hpp"
#include "core/software/software_removal.hpp"
#include "core/software/stage_digest.hpp"
#include "support/archive_tools.hpp"
#include "support/crash_points.hpp"
#include "support/fault.hpp"

namespace vss::core::software::step_runner_test {
namespace {

using testing::exists;
using testing::make_dirs;
using testing::snapshot_tree;
using testing::write_file;

const std::string VERSION = "1.0.52";
const std::string PROGRAM = "#!/bin/sh\necho vesk 1.0.52\n";

// A prefix held under its metadata lock, with the download of vesk 1.0.52 beside it.
struct Runner {
    testing::TempDir tmp;
    std::string prefix = tmp.join("prefix");
    std::string artifact = tmp.join("download");
    std::string sha256 = sha256_digest_text(PROGRAM);  // the row views it
    PlatformArtifact row{};
    SoftwareRelease release{};
    std::optional<PrefixMetadataLock> held;
    int requests = 0;

    Runner() {
        make_dirs(prefix);
        write_file(artifact, PROGRAM, 0644);
        row = PlatformArtifact{"linux/x86_64", "https://example.invalid/vesk", sha256, "",
                               PROGRAM.size(), ArchiveKind::executable};
        release = SoftwareRelease{VERSION, "vesk", std::span<const PlatformArtifact>(&row, 1), std::nullopt};
        auto lock = open_software_metadata(prefix);
        if (!lock) throw std::runtime_error("lock: " + lock.error().display());
        held.emplace(std::move(*lock));
    }

    sys::UniqueFd fd() const {
        auto opened = open_prefix_directory(prefix);
        if (!opened) throw std::runtime_error("open prefix");
        return std::move(*opened);
    }

    // A request admitted as the prefix's active operation.
    SoftwareRequest admit(IntentKind kind) {
        const std::string id = "operation_" + std::to_string(++requests);
        SoftwareRequest request{{id, sha256_digest_text(id)}, "vesk", VERSION, kind};
        auto observed = observe_software_prefix(prefix, SOFTWARE_CONTROL_NAME);
        if (!observed) throw std::runtime_error("observe: " + observed.error().display());
        auto admitted = admit_software_operation(*held, request, release, observed->digest, std::nullopt);
        if (!admitted) throw std::runtime_error("admit: " + admitted.error().display());
        return request;
    }

    Result<Outcome> install(const SoftwareRequest& request) {
        return run_software_installation(*held, request, release, row, testing::verified_reader_of(artifact));
    }
    Result<Outcome> remove(const SoftwareRequest& request) { return run_software_removal(*held, request, release); }
    Result<StepAnswer> step(const SoftwareRequest& request) { return run_software_step(*held, request); }

    // Installs the release under a request of its own, to the end.
    void installed() {
        const SoftwareRequest request = admit(IntentKind::install);
        auto done = install(request);
        if (!done) throw std::runtime_error("install: " + done.error().display());
    }

    std::optional<SoftwareInstallationRecord> installation() const {
        auto payload = fetch_software_record(fd().get(), installation_record_key("vesk"));
        if (!payload || !*payload) return std::nullopt;
        auto decoded = decode_software_payload(**payload);
        if (!decoded) throw std::runtime_error("record does not decode");
        return *decoded;
    }
    bool has_record(const SoftwareRecordKey& key) const {
        auto found = lookup_software_record(fd().get(), key);
        return found && *found;
    }

    std::optional<Outcome> outcome(const SoftwareRequest& request) const {
        auto found = load_software_operation(fd().get(), request.binding);
        if (!found || !*found) throw std::runtime_error("no row");
        return (*found)->outcome;
    }
};

using Reached = std::function<bool(const Runner&)>;

// `run` (given a fresh prefix arranged by `arrange` and the request it admits) killed in a
// child process, exactly as a crash would end it, at the first moment the state `reached`
// describes exists.
std::unique_ptr<Runner> killed_when(const std::function<SoftwareRequest(Runner&)>& arrange,
                                    const std::function<bool(Runner&, const SoftwareRequest&)>& run,
                                    const Reached& reached, SoftwareRequest& request) {
    auto world = std::make_unique<Runner>();
    request = arrange(*world);
    Runner& w = *world;
    const SoftwareRequest& r = request;
    auto asked = [&w, &reached] {
        try {
            return reached(w);
        } catch (const std::exception&) {
            return false;  // the store is held by the run at this moment
        }
    };
    if (!testing::killed_in_child_when(asked, [&] { return run(w, r); })) {
        throw std::runtime_error("no kill point leaves the state");
    }
    return world;
}

SoftwareRequest fresh_install(Runner& w) { return w.admit(IntentKind::install); }
bool run_install(Runner& w, const SoftwareRequest& r) { return w.install(r).has_value(); }

bool in_phase(const Runner& w, InstallationPhase phase) {
    auto record = w.installation();
    return record && record->phase == phase && record->files;
}

// Recorded as extracting, the stage holding the whole executable (its mode is set last);
// the count of what was extracted is recorded only with the seal.
bool extracted(const Runner& w) {
    auto record = w.installation();
    if (!record || record->phase != InstallationPhase::extracting) return false;
    auto st = sys::lstat(w.prefix + "/" + record->stage + "/vesk");
    return st && S_ISREG(st->st_mode) && (st->st_mode & 07777) == 0755;
}

TEST(StepRunner, AFinishedRowIsAnsweredWithoutWalkingOrWriting) {
    struct Case {
        const char* name;
        IntentKind kind;
        Outcome outcome;
    } cases[] = {
        {"installed", IntentKind::install, OutcomeInstalled{1}},
        {"removed, the version not present", IntentKind::remove, OutcomeRemoved{false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Runner w;
        const SoftwareRequest request = w.admit(c.kind);
        auto ran = c.kind == IntentKind::remove ? w.remove(request) : w.install(request);
        ASSERT_TRUE(ran) << ran.error().display();
        EXPECT_EQ(*ran, c.outcome);
        // A walk would find this outside the operation's names; a write would change the store.
        write_file(w.prefix + "/stray", "x");
        const auto before = snapshot_tree(w.prefix);
        auto step = w.step(request);
        ASSERT_TRUE(step) << step.error().display();
        EXPECT_EQ(step->outcome, std::optional<Outcome>(c.outcome));
        auto again = c.kind == IntentKind::remove ? w.remove(request) : w.install(request);
        ASSERT_TRUE(again) << again.error().display();
        EXPECT_EQ(*again, c.outcome);
        EXPECT_EQ(snapshot_tree(w.prefix), before);
    }
}

TEST(StepRunner, AFreshOperationIsStillActiveUntilItRuns) {
    Runner w;
    const SoftwareRequest request = w.admit(IntentKind::install);
    auto step = w.step(request);
    ASSERT_TRUE(step) << step.error().display();
    EXPECT_FALSE(step->outcome);
    auto installed = w.install(request);
    ASSERT_TRUE(installed) << installed.error().display();
    EXPECT_EQ(*installed, Outcome(OutcomeInstalled{1}));
    EXPECT_EQ(testing::read_file(w.prefix + "/bin/vesk"), PROGRAM);

    // Removing it, then removing it again under a new request.
    const SoftwareRequest removal = w.admit(IntentKind::remove);
    ASSERT_FALSE(w.step(removal)->outcome);
    EXPECT_EQ(w.remove(removal).value_or(OutcomeCancelled{}), Outcome(OutcomeRemoved{true}));
    EXPECT_FALSE(exists(w.prefix + "/1.0.52"));
    EXPECT_FALSE(exists(w.prefix + "/bin/vesk"));
    const SoftwareRequest nothing = w.admit(IntentKind::remove);
    EXPECT_EQ(w.remove(nothing).value_or(OutcomeCancelled{}), Outcome(OutcomeRemoved{false}));
}

// What an interrupted run left is resumed from its record by the next step.
TEST(StepRunner, AnInterruptedRunIsResumedFromItsRecord) {
    auto installed_then_removal = [](Runner& w) {
        w.installed();
        return w.admit(IntentKind::remove);
    };
    auto run_removal = [](Runner& w, const SoftwareRequest& r) { return w.remove(r).has_value(); };
    struct Case {
        const char* name;
        std::function<SoftwareRequest(Runner&)> arrange;
        std::function<bool(Runner&, const SoftwareRequest&)> run;
        Reached reached;
        std::optional<Outcome> answer;  // none: still active
    };
    const std::vector<Case> cases = {
        {"installation promoted, nothing exposed yet", fresh_install, run_install,
         [](const Runner& w) {
             return in_phase(w, InstallationPhase::promoted) && !w.has_record(preparation_key("vesk"));
         },
         OutcomeInstalled{1}},
        {"installation promoted, a temporary in bin", fresh_install, run_install,
         [](const Runner& w) {
             if (!in_phase(w, InstallationPhase::promoted) || !w.has_record(preparation_key("vesk"))) return false;
             auto names = sys::list_directory(w.prefix + "/bin");
             return names && std::any_of(names->begin(), names->end(),
                                         [](const std::string& n) { return n.starts_with(".vesk.incoming-"); });
         },
         OutcomeInstalled{1}},
        {"installation extracted, not promoted", fresh_install, run_install,
         extracted, std::nullopt},
        {"removal recorded", installed_then_removal, run_removal,
         [](const Runner& w) { return w.has_record(removal_record_key("vesk")) && !exists(w.prefix + "/1.0.52"); },
         OutcomeRemoved{true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SoftwareRequest request;
        std::unique_ptr<Runner> w = killed_when(c.arrange, c.run, c.reached, request);
        auto step = w->step(request);
        ASSERT_TRUE(step) << step.error().display();
        EXPECT_EQ(step->outcome, c.answer);
        EXPECT_FALSE(w->has_record(installation_record_key("vesk")));
        EXPECT_FALSE(w->has_record(removal_record_key("vesk")));
        EXPECT_FALSE(w->has_record(preparation_key("vesk")));
        if (!c.answer) {
            // Undone to the admitted prefix, so the installation starts afresh.
            EXPECT_EQ(w->install(request).value_or(OutcomeCancelled{}), Outcome(OutcomeInstalled{1}));
        }
        if (std::holds_alternative<OutcomeInstalled>(w->outcome(request).value_or(OutcomeCancelled{}))) {
            EXPECT_EQ(testing::read_file(w->prefix + "/bin/vesk"), PROGRAM);
            EXPECT_TRUE(w->has_record(SoftwareRecordKey{SoftwareRecordKind::receipt, "vesk", VERSION}));
        } else {
            EXPECT_FALSE(exists(w->prefix + "/1.0.52"));
            EXPECT_FALSE(w->has_record(SoftwareRecordKey{SoftwareRecordKind::receipt, "vesk", VERSION}));
        }
        auto names = sys::list_directory(w->prefix);
        ASSERT_TRUE(names);
        for (const std::string& name : *names) EXPECT_FALSE(name.starts_with(".incoming-") || name.starts_with(".re")) << name;
    }
}

// Records that do not belong to the operation stop it, and nothing is changed.
TEST(StepRunner, RecordsOfOtherWorkAreRefusedUntouched) {
    auto rewrite_installation = [](const std::function<void(SoftwareInstallationRecord&)>& edit) {
        return [edit](Runner& w, const SoftwareRequest&) {
            SoftwareInstallationRecord record = *w.installation();
            edit(record);
            ASSERT_TRUE(put_software_record(w.fd().get(), installation_record_key("vesk"),
                                            encode_installation_record(record)));
        };
    };
    auto put = [](SoftwareRecordKind kind, std::string command) {
        return [kind, command](Runner& w, const SoftwareRequest&) {
            ASSERT_TRUE(put_software_record(w.fd().get(), SoftwareRecordKey{kind, command, ""}, "{}"));
        };
    };
    struct Case {
        const char* name;
        bool interrupted;  // an installation of the request killed once extracted, else just admitted
        std::function<void(Runner&, const SoftwareRequest&)> arrange;
    };
    const std::vector<Case> cases = {
        {"the installation record has no operation", true,
         rewrite_installation([](SoftwareInstallationRecord& r) { r.operation.reset(); })},
        {"the installation record names another id", true,
         rewrite_installation([](SoftwareInstallationRecord& r) { r.operation->id = "operation_other"; })},
        {"the installation record names another digest", true,
         rewrite_installation([](SoftwareInstallationRecord& r) { r.operation->digest = sha256_digest_text("x"); })},
        {"the installation record names another version", true,
         rewrite_installation([](SoftwareInstallationRecord& r) { r.version = "1.0.49"; })},
        {"an installation record and a removal record", true,
         [](Runner& w, const SoftwareRequest& r) {
             // The removal is begun for the same operation while the installation record is
             // set aside, so both records describe this prefix.
             const std::string payload = **fetch_software_record(w.fd().get(), installation_record_key("vesk"));
             ASSERT_TRUE(delete_software_record(w.fd().get(), installation_record_key("vesk")));
             auto begun = begin_software_removal(w.prefix, "vesk", VERSION, r.binding);
             ASSERT_TRUE(begun && *begun) << (begun ? "no tree" : begun.error().display());
             begun->reset();
             ASSERT_TRUE(put_software_record(w.fd().get(), installation_record_key("vesk"), payload));
         }},
        {"a preparation record without an installation", false, put(SoftwareRecordKind::preparation, "vesk")},
        {"a switch record of the command", false, put(SoftwareRecordKind::switch_record, "vesk")},
        {"a switch record of another command", false, put(SoftwareRecordKind::switch_record, "other")},
        {"an installation of another command", false, put(SoftwareRecordKind::installation, "other")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SoftwareRequest request;
        std::unique_ptr<Runner> w;
        if (c.interrupted) {
            // Over an installed version, so a removal of it can be begun too.
            auto reinstall = [](Runner& r) {
                r.installed();
                return r.admit(IntentKind::update);
            };
            w = killed_when(reinstall, run_install, extracted, request);
        } else {
            w = std::make_unique<Runner>();
            request = w->admit(IntentKind::install);
        }
        c.arrange(*w, request);
        if (::testing::Test::HasFatalFailure()) return;
        const auto before = snapshot_tree(w->prefix);
        expect_refused(w->step(request));
        EXPECT_EQ(snapshot_tree(w->prefix), before);
        EXPECT_FALSE(w->outcome(request));
    }
}

TEST(StepRunner, ChangesSinceAdmission) {
    struct Case {
        const char* name;
        std::function<void(const std::string& prefix)> change;
        bool still_active;
        // A file of the user's the change made, which a resumed installation must keep.
        std::string users_file = "";
    } cases[] = {
        {"an empty bin where there was none", [](const std::string& p) { make_dirs(p + "/bin"); }, true},
        {"a new directory at the prefix top", [](const std::string& p) { make_dirs(p + "/other"); }, false},
        {"a file beside bin", [](const std::string& p) { write_file(p + "/bin/vesk.old", "x"); }, false},
        // Inside the operation's names: a resumed step takes them as it finds them, and the
        // installation made again does not promote over what the user put there.
        {"the version tree made by someone else",
         [](const std::string& p) {
             make_dirs(p + "/1.0.52");
             write_file(p + "/1.0.52/mine", "mine\n");
         },
         true, "1.0.52/mine"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Runner w;
        const SoftwareRequest request = w.admit(IntentKind::install);
        c.change(w.prefix);
        auto step = w.step(request);
        if (c.still_active) {
            ASSERT_TRUE(step) << step.error().display();
            EXPECT_FALSE(step->outcome);
            if (!c.users_file.empty()) {
                // Refused naming the tree, and undone: once the user moves it away, the
                // same request installs.
                auto refused = w.install(request);
                ASSERT_FALSE(refused);
                EXPECT_EQ(refused.error().message,
                          w.prefix + "/1.0.52 is not a version this provider installed: no record of the prefix "
                                     "describes it, and it does not hold what the download of 1.0.52 makes; move it "
                                     "away, then apply the same plan again");
                EXPECT_EQ(testing::read_file(w.prefix + "/" + c.users_file), "mine\n");
                const std::string moved = w.prefix + "-moved";
                std::filesystem::rename(w.prefix + "/1.0.52", moved);
                auto again = w.step(request);
                ASSERT_TRUE(again) << again.error().display();
                EXPECT_FALSE(again->outcome);
                auto installed = w.install(request);
                ASSERT_TRUE(installed) << installed.error().display();
                EXPECT_EQ(testing::read_file(moved + "/mine"), "mine\n");
            }
        } else {
            expect_refused(step);
            expect_refused(w.install(request));
            EXPECT_FALSE(w.outcome(request));
        }
    }
}

TEST(StepRunner, TheWrongKindOrReleaseIsRefusedBeforeTheStoreIsRead) {
    Runner w;
    const SoftwareRequest install = w.admit(IntentKind::install);
    ASSERT_TRUE(w.install(install));
    const SoftwareRequest removal = w.admit(IntentKind::remove);
    ASSERT_TRUE(w.remove(removal));
    // Both rows are finished: reading them would answer their Outcome.
    expect_refused(w.remove(install));
    expect_refused(w.install(removal));
    SoftwareRequest other_version = install;
    other_version.version = "1.0.49";
    expect_refused(w.install(other_version));
    // A request never admitted is not resumed.
    SoftwareRequest unknown{{"operation_unknown", sha256_digest_text("u")}, "vesk", VERSION, IntentKind::install};
    expect_refused(w.step(unknown));
    expect_refused(w.install(unknown));
}

TEST(StepRunner, ResumedInstallScopeNamesAndNamesContain) {
    EXPECT_TRUE(names_contain({"a", "bin/b"}, "bin/b"));
    EXPECT_FALSE(names_contain({"a", "bin/b"}, "bin/B"));
    EXPECT_FALSE(names_contain({}, ""));

    SoftwareRequest request;
    std::unique_ptr<Runner> w =
        killed_when(fresh_install, run_install, extracted,
                    request);
    auto state = [&] {
        InstallationState s;
        s.record = *w->installation();
        s.prefix_path = w->prefix;
        s.key = installation_record_key("vesk");
        s.prefix = w->fd();
        return s;
    };
    const SoftwareInstallationRecord record = *w->installation();
    auto names = resumed_install_scope_names(state());
    ASSERT_TRUE(names) << names.error().display();
    EXPECT_EQ(*names, (std::vector<std::string>{record.stage, record.quarantine}));

    // A preparation record whose three temporaries repeat one name gives it once, and only
    // once the version is promoted.
    SoftwarePreparationRecord preparation;
    preparation.binding.root_identity = *read_fd_identity(w->fd().get());
    preparation.binding.bin_identity = *read_fd_identity(open_prefix_directory(w->prefix + "/bin")->get());
    preparation.binding.version = VERSION;
    preparation.binding.member = "vesk";
    for (PreparationEntry& entry : preparation.entries) entry.temporary = ".vesk.incoming-1-2";
    preparation.entries[2].temporary = ".vesk.incoming-3-4";
    ASSERT_TRUE(put_software_record(w->fd().get(), preparation_key("vesk"), encode_preparation_record(preparation)));
    expect_refused(resumed_install_scope_names(state()));
    InstallationState promoted = state();
    promoted.record.phase = InstallationPhase::promoted;
    names = resumed_install_scope_names(promoted);
    ASSERT_TRUE(names) << names.error().display();
    EXPECT_EQ(*names, (std::vector<std::string>{record.stage, record.quarantine, "bin/.vesk.incoming-1-2",
                                                "bin/.vesk.incoming-3-4"}));

    struct Case {
        const char* name;
        std::function<void(SoftwarePreparationRecord&)> edit;
    } refused[] = {
        {"another command's temporary", [](SoftwarePreparationRecord& p) { p.entries[0].temporary = ".other.incoming-1"; }},
        {"a temporary that is a path", [](SoftwarePreparationRecord& p) { p.entries[1].temporary = ".vesk.incoming-/x"; }},
        {"another version", [](SoftwarePreparationRecord& p) { p.binding.version = "1.0.49"; }},
        {"another member", [](SoftwarePreparationRecord& p) { p.binding.member = "bin/vesk"; }},
        {"another bin", [](SoftwarePreparationRecord& p) { p.binding.bin_identity.inode += 1; }},
        {"another schema", [](SoftwarePreparationRecord& p) { p.schema_version = 1; }},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        SoftwarePreparationRecord edited = preparation;
        c.edit(edited);
        ASSERT_TRUE(put_software_record(w->fd().get(), preparation_key("vesk"), encode_preparation_record(edited)));
        expect_refused(resumed_install_scope_names(promoted));
    }
}

// One run of the request as apply runs it: what an earlier run left is resumed, then the
// operation is carried on while it is still active.
Result<Outcome> run_request(Runner& w, const SoftwareRequest& request) {
    auto step = w.step(request);
    if (!step) return std::unexpected(step.error());
    if (step->outcome) return *step->outcome;
    return request.kind == IntentKind::remove ? w.remove(request) : w.install(request);
}

// The request of a kind of operation, admitted in a fresh prefix: an install into an
// empty prefix, a reinstall over the installed version, a removal of it.
struct Operation {
    const char* name;
    IntentKind kind;
    bool installed_before;
};

SoftwareRequest arranged(Runner& w, const Operation& operation) {
    if (operation.installed_before) w.installed();
    return w.admit(operation.kind);
}

// A temporary's name with its token (process, time and counters) written as "*".
std::string without_token(std::string_view name) {
    static const std::regex token(R"(-[0-9]+-[0-9]{6,}(-[0-9]+)*)");
    return std::regex_replace(std::string(name), token, "-*");
}

// A call that changes the prefix: the n-th call of `op` on `path` (temporaries' tokens as
// "*"; n counted from 1) in one run, and the system's reason it is made to fail with.
struct FailedCall {
    std::string op;
    std::string path;
    std::size_t nth;
    int error;
};

// Counts the calls of each kind on each path, tokens aside.
struct CallCounter {
    std::map<std::pair<std::string, std::string>, std::size_t> seen;
    std::size_t count(std::string_view op, std::string_view path) {
        return ++seen[{std::string(op), without_token(path)}];
    }
};

// Of each kind of call that changes the prefix, the first and the last one uninterrupted
// run makes (the records store's own left out: their failures are the store's). Together
// they reach each phase: the first and the last change of the stage or of the tree, of
// the exposure, and of the tidying up.
std::vector<FailedCall> first_and_last_changes(const Operation& operation) {
    const std::map<std::string, int> failures = {{"mkdir", EACCES}, {"write", ENOSPC}, {"fchmod", EPERM},
                                                 {"fsync", EIO},    {"symlink", EACCES}, {"rename", EACCES},
                                                 {"unlink", EACCES}};
    Runner w;
    const SoftwareRequest request = arranged(w, operation);
    std::map<std::string, std::pair<FailedCall, FailedCall>> bounds;
    CallCounter counter;
    {
        testing::ScopedFaultHook hook([&](std::string_view op, std::string_view path) {
            const std::size_t nth = counter.count(op, path);
            const auto failure = failures.find(std::string(op));
            // The prefix made where it is there already (a refusal there changes nothing, the
            // directory being there), and the records store's own calls.
            if (failure == failures.end() || path == w.prefix || path.starts_with("records.") ||
                path == PREFIX_METADATA_DIR_NAME) {
                return 0;
            }
            const FailedCall made{std::string(op), without_token(path), nth, failure->second};
            auto [found, fresh] = bounds.try_emplace(made.op, made, made);
            if (!fresh) found->second.second = made;
            return 0;
        });
        EXPECT_TRUE(run_request(w, request));
    }
    std::vector<FailedCall> calls;
    for (const auto& [op, first_and_last] : bounds) {
        calls.push_back(first_and_last.first);
        const FailedCall& last = first_and_last.second;
        if (last.path != first_and_last.first.path || last.nth != first_and_last.first.nth) calls.push_back(last);
    }
    return calls;
}

class StepFailureOf : public ::testing::TestWithParam<Operation> {};

// A change the system refuses (a flush, a write, a mode, a name) fails the run with the
// step, the path and the system's reason; the same request run again once the cause is
// gone finishes the operation as an uninterrupted run does (or, where only the last flush
// after its outcome was recorded failed, answers that outcome).
TEST_P(StepFailureOf, TheStepTheSystemRefusesIsNamedAndTheSameRequestFinishesIt) {
    const Operation& operation = GetParam();
    const std::vector<FailedCall> calls = first_and_last_changes(operation);
    ASSERT_FALSE(calls.empty());
    for (const FailedCall& failed : calls) {
        SCOPED_TRACE(failed.op + " " + failed.path + ", call " + std::to_string(failed.nth));
        Runner w;
        const SoftwareRequest request = arranged(w, operation);
        Result<Outcome> refused;
        {
            CallCounter counter;
            testing::ScopedFaultHook hook([&](std::string_view op, std::string_view path) {
                const std::size_t nth = counter.count(op, path);
                return op == failed.op && without_token(path) == failed.path && nth == failed.nth ? failed.error : 0;
            });
            refused = run_request(w, request);
        }
        ASSERT_FALSE(refused);
        const std::string message = refused.error().message;
        const std::string reason =
            ": " + std::string(std::strerror(failed.error)) + " (os error " + std::to_string(failed.error) + ")";
        EXPECT_TRUE(message.starts_with("cannot ") && message.ends_with(reason)) << message;
        EXPECT_NE(message.find(std::filesystem::canonical(w.prefix).string()), std::string::npos) << message;

        auto finished = run_request(w, request);
        ASSERT_TRUE(finished) << finished.error().display();
        const bool removal = operation.kind == IntentKind::remove;
        EXPECT_EQ(*finished, removal ? Outcome(OutcomeRemoved{true}) : Outcome(OutcomeInstalled{1}));
        EXPECT_EQ(w.outcome(request), std::optional<Outcome>(*finished));
        if (removal) {
            EXPECT_FALSE(exists(w.prefix + "/" + VERSION));
            EXPECT_FALSE(exists(w.prefix + "/bin/vesk"));
        } else {
            EXPECT_EQ(testing::read_file(w.prefix + "/bin/vesk"), PROGRAM);
            EXPECT_TRUE(w.has_record(SoftwareRecordKey{SoftwareRecordKind::receipt, "vesk", VERSION}));
        }
        EXPECT_FALSE(w.has_record(installation_record_key("vesk")));
        EXPECT_FALSE(w.has_record(removal_record_key("vesk")));
        EXPECT_FALSE(w.has_record(preparation_key("vesk")));
        auto names = sys::list_directory(w.prefix);
        ASSERT_TRUE(names);
        // No stage, quarantine or removed tree is left.
        for (const std::string& name : *names) {
            EXPECT_FALSE(name.starts_with(".") && name != PREFIX_METADATA_DIR_NAME) << name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, StepFailureOf,
                         ::testing::Values(Operation{"install", IntentKind::install, false},
                                           Operation{"reinstall", IntentKind::update, true},
                                           Operation{"removal", IntentKind::remove, true}),
                         [](const ::testing::TestParamInfo<Operation>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
}  // namespace vss::core::software::step_runner_test
