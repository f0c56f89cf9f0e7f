#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <map>
#include <memory>
#include <new>
#include <optional>

#include "core/descriptor/release_table.hpp"
#include "core/digest/sha256.hpp"
#include "core/software/artifact_installation.hpp"
#include "core/software/content_memo.hpp"
#include "core/software/installation_completion.hpp"
#include "core/software/installation_recovery.hpp"
#include "core/software/operations_table.hpp"
#include "core/software/pending_installation.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/prefix_fixture.hpp"
#include "core/software/receipt.hpp"
#include "core/software/stage_digest.hpp"
#include "support/archive_tools.hpp"
#include "support/crash_points.hpp"
#include "support/fault.hpp"
#include "support/zip_writer.hpp"
#include "support/trusted_change_times.hpp"

namespace vss::core::software::artifact_installation_test {
namespace {

using testing::exists;
using testing::make_dirs;
using testing::snapshot_tree;
using testing::write_file;

#ifdef __SANITIZE_ADDRESS__
constexpr std::size_t KILL_POINT_STRIDE = 10;
#else
constexpr std::size_t KILL_POINT_STRIDE = 1;
#endif

const std::string VERSION = "1.0.52";
const std::string BARE = "#!/bin/sh\necho vesk 1.0.52\n";

// One download as the release table would pin it.
struct Download {
    Download(std::string b, ArchiveKind k = ArchiveKind::executable, std::string e = "")
        : bytes(std::move(b)), kind(k), entry_point(std::move(e)) {}
    std::string bytes;
    ArchiveKind kind;
    std::string entry_point;
};

std::string tar_gz_of(const testing::TempDir& dir, const std::map<std::string, std::string>& files) {
    const std::string root = dir.join("tar-src");
    for (const auto& [path, content] : files) {
        const std::size_t slash = path.rfind('/');
        if (slash != std::string::npos) make_dirs(root + "/" + path.substr(0, slash));
        write_file(root + "/" + path, content, 0755);
    }
    const std::string out = dir.join("artifact.tar");
    std::set<std::string> tops;
    for (const auto& entry : files) tops.insert(entry.first.substr(0, entry.first.find('/')));
    std::vector<std::string> args = {"--format=ustar", "-cf", out, "-C", root};
    args.insert(args.end(), tops.begin(), tops.end());
    testing::run_tool("tar", args, root);
    return testing::gzip_member(testing::read_file(out));
}

// A prefix with an admitted install or update of vesk 1.0.52, and the artifact on disk.
struct Installation {
    testing::TempDir tmp;
    std::string prefix = tmp.join("prefix");
    std::string artifact = tmp.join("download");
    Download download;
    std::string sha256;
    PlatformArtifact row{};
    SoftwareRelease release{};
    int operations = 0;

    explicit Installation(Download d = {BARE}) : download(std::move(d)) {
        make_dirs(prefix);
        write_file(artifact, download.bytes, 0644);
        sha256 = sha256_digest_text(download.bytes);
        row = PlatformArtifact{"linux/x86_64", "https://example.invalid/vesk", sha256, download.entry_point,
                               download.bytes.size(), download.kind};
        release = SoftwareRelease{VERSION, "vesk", std::span<const PlatformArtifact>(&row, 1), std::nullopt};
    }

    sys::UniqueFd open_prefix() const {
        auto fd = sys::open(prefix, O_RDONLY | O_DIRECTORY);
        if (!fd) throw std::runtime_error("open prefix");
        return std::move(*fd);
    }

    // Records the operation as the prefix's active one, as admission leaves it.
    OperationReference admit(IntentKind kind = IntentKind::install) {
        OperationReference reference{"op-" + std::to_string(++operations), sha256_digest_text("plan" + std::to_string(operations))};
        sys::UniqueFd fd = open_prefix();
        Intent intent;
        intent.intent = SoftwareRequest{reference, "vesk", VERSION, kind};
        intent.root_identity = *read_fd_identity(fd.get());
        intent.control = ".vesk-setup-system";
        intent.member = "vesk";
        intent.bin_was_absent = !exists(prefix + "/bin");
        intent.initial_digest = sha256_digest_text("initial");
        intent.outside_digest = sha256_digest_text("outside");
        auto admitted = insert_active_operation(fd.get(), intent);
        if (!admitted) throw std::runtime_error("admission: " + admitted.error().display());
        return reference;
    }

    Result<InstalledVersion> install(const OperationReference& reference) {
        return install_software_artifact(release, row, testing::verified_reader_of(artifact), prefix, reference);
    }

    std::string member() const { return download.kind == ArchiveKind::executable ? "vesk" : download.entry_point; }

    std::optional<SoftwareInstallationRecord> record() const {
        auto payload = fetch_software_record(open_prefix().get(), installation_record_key("vesk"));
        if (!payload || !*payload) return std::nullopt;
        auto decoded = decode_software_payload(**payload);
        if (!decoded) throw std::runtime_error("record does not decode");
        return *decoded;
    }

    // The version tree holds exactly the one file with these bytes.
    bool receipt_tree_holds(const std::string& bytes) const {
        const std::string file = prefix + "/" + VERSION + "/vesk";
        return exists(file) && testing::read_file(file) == bytes;
    }

    std::optional<Outcome> outcome(const OperationReference& reference) const {
        auto found = load_software_operation(open_prefix().get(), reference);
        if (!found || !*found) return std::nullopt;
        return (*found)->outcome;
    }

    // Names of the prefix's top level besides the metadata directory.
    std::set<std::string> top_names() const {
        auto names = sys::list_directory(prefix);
        std::set<std::string> out;
        if (names) out.insert(names->begin(), names->end());
        out.erase(".quarn-software");
        return out;
    }
};

// The prefix's entries without its records store, whose bytes differ from run to run.
std::map<std::string, std::string> without_metadata(std::map<std::string, std::string> tree) {
    std::erase_if(tree, [](const auto& entry) { return entry.first.starts_with(".quarn-software"); });
    return tree;
}

void expect_installed(Installation& in, const std::map<std::string, std::string>& version_tree) {
    EXPECT_EQ(snapshot_tree(in.prefix + "/" + VERSION), version_tree);
    EXPECT_EQ(in.top_names(), (std::set<std::string>{"bin", VERSION}));
    auto link = sys::readlink(in.prefix + "/bin/vesk");
    ASSERT_TRUE(link);
    EXPECT_EQ(*link, in.prefix + "/" + VERSION + "/" + in.member());
    EXPECT_EQ(testing::read_file(in.prefix + "/bin/.vesk.version"), VERSION);
    auto receipt = read_software_record(in.open_prefix().get(), "vesk", VERSION);
    ASSERT_TRUE(receipt && *receipt) << (receipt ? "" : receipt.error().display());
    EXPECT_EQ((*receipt)->artifact_sha256, in.sha256);
    EXPECT_EQ((*receipt)->member, in.member());
    EXPECT_FALSE(in.record().has_value());
}

TEST(ArtifactInstallation, EachKindOfDownloadBecomesTheExposedVersion) {
    testing::TempDir scratch;
    const std::string zip = testing::write_zip(testing::stored_archive({{"bin/", ""}, {"bin/vesk", BARE}, {"README", "r"}}));
    struct Case {
        const char* name;
        std::function<Download()> download;
        std::uint64_t files;
        std::map<std::string, std::string> tree;
    };
    const Case cases[] = {
        {"bare executable", [] { return Download{BARE}; }, 1, {{"vesk", "file 0755 " + BARE}}},
        {"zip", [&] { return Download{zip, ArchiveKind::zip, "bin/vesk"}; }, 3,
         {{"bin", "dir 0755"}, {"bin/vesk", "file 0755 " + BARE}, {"README", "file 0644 r"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Installation in(c.download());
        const OperationReference op = in.admit();
        auto installed = in.install(op);
        ASSERT_TRUE(installed) << installed.error().display() << " " << installed.error().source.value_or("");
        EXPECT_EQ(installed->version, VERSION);
        EXPECT_EQ(installed->tree_path, in.prefix + "/" + VERSION);
        EXPECT_EQ(installed->command_path, in.prefix + "/bin/vesk");
        EXPECT_EQ(installed->files, c.files);
        expect_installed(in, c.tree);
        EXPECT_EQ(in.outcome(op), std::optional<Outcome>(OutcomeInstalled{c.files}));
    }
}

// The version tree (the stage it was) and bin are made as a user's mkdir makes a
// directory, 0777 less the umask; the program is 0755 less the umask.
TEST(ArtifactInstallation, TheVersionTreeAndBinHaveTheModesTheUmaskGives) {
    for (mode_t mask : {mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        Installation in;
        const OperationReference op = in.admit();
        const mode_t previous = ::umask(mask);
        auto installed = in.install(op);
        ::umask(previous);
        ASSERT_TRUE(installed) << installed.error().display() << " " << installed.error().source.value_or("");
        EXPECT_EQ(testing::mode_of(in.prefix + "/" + VERSION), 0777u & ~mask);
        EXPECT_EQ(testing::mode_of(in.prefix + "/bin"), 0777u & ~mask);
        EXPECT_EQ(testing::mode_of(in.prefix + "/" + VERSION + "/vesk"), 0755u & ~mask);
        auto receipt = read_software_record(in.open_prefix().get(), "vesk", VERSION);
        ASSERT_TRUE(receipt && *receipt);
        ASSERT_FALSE((*receipt)->entries.empty());
        EXPECT_EQ((*receipt)->entries.front().mode, 0777u & ~mask) << "the receipt records the tree as promoted";
    }
}

TEST(ArtifactInstallation, ATarDownloadIsExtractedWithItsEntryPoint) {
    VSS_REQUIRE_TOOL("tar");
    testing::TempDir scratch;
    Installation in(Download{tar_gz_of(scratch, {{"vesk-1.0.52/vesk", BARE}}), ArchiveKind::tar_gzip,
                             "vesk-1.0.52/vesk"});
    const OperationReference op = in.admit();
    auto installed = in.install(op);
    ASSERT_TRUE(installed) << installed.error().display();
    EXPECT_EQ(testing::read_file(in.prefix + "/" + VERSION + "/vesk-1.0.52/vesk"), BARE);
    expect_installed(in, snapshot_tree(in.prefix + "/" + VERSION));
}

TEST(ArtifactInstallation, AReinstallQuarantinesTheEarlierTreeAndRemovesIt) {
    Installation in;
    ASSERT_TRUE(in.install(in.admit()));
    struct stat first{};
    ASSERT_EQ(::lstat((in.prefix + "/" + VERSION).c_str(), &first), 0);
    const OperationReference again = in.admit(IntentKind::update);
    auto reinstalled = in.install(again);
    ASSERT_TRUE(reinstalled) << reinstalled.error().display();
    struct stat second{};
    ASSERT_EQ(::lstat((in.prefix + "/" + VERSION).c_str(), &second), 0);
    EXPECT_NE(first.st_ino, second.st_ino);
    expect_installed(in, {{"vesk", "file 0755 " + BARE}});
    EXPECT_EQ(in.outcome(again), std::optional<Outcome>(OutcomeInstalled{1}));
}

// With no earlier tree to remove between them, the receipt and the end of the operation
// are one transaction: when it fails, the store holds neither, and the promoted record
// that resumes the installation is still there.
TEST(ArtifactInstallation, TheReceiptAndTheFinishedOperationAreStoredTogether) {
    auto journal = [](std::string_view path) { return path.ends_with("records.sqlite3-journal"); };
    std::size_t commits = 0;
    {
        Installation dry;
        const OperationReference op = dry.admit();
        testing::ScopedFaultHook hook([&](std::string_view call, std::string_view path) {
            commits += call == "unlink" && journal(path);
            return 0;
        });
        ASSERT_TRUE(dry.install(op));
    }
    Installation in;
    const OperationReference op = in.admit();
    std::size_t committed = 0;
    {
        testing::ScopedFaultHook hook([&](std::string_view call, std::string_view path) {
            committed += call == "unlink" && journal(path);
            return committed + 1 == commits && call == "open" && journal(path) ? EIO : 0;
        });
        EXPECT_FALSE(in.install(op));
    }
    auto receipt = read_software_record(in.open_prefix().get(), "vesk", VERSION);
    ASSERT_TRUE(receipt) << receipt.error().display();
    EXPECT_FALSE(receipt->has_value());
    ASSERT_TRUE(in.record().has_value());
    EXPECT_EQ(in.record()->phase, InstallationPhase::promoted);
    EXPECT_EQ(in.outcome(op), std::nullopt);
}

TEST(ArtifactInstallation, ALegacyTreeIsAdoptedOnlyWhenItHoldsTheSameBytes) {
    const mode_t previous = ::umask(022);
    {
        // The pinned bytes with the modes a download gets: adopted.
        Installation in;
        make_dirs(in.prefix + "/" + VERSION);
        ::chmod((in.prefix + "/" + VERSION).c_str(), 0755);
        write_file(in.prefix + "/" + VERSION + "/vesk", BARE, 0755);
        auto adopted = in.install(in.admit());
        ASSERT_TRUE(adopted) << adopted.error().display();
        expect_installed(in, {{"vesk", "file 0755 " + BARE}});
    }
    // Refused at promotion naming the tree, and undone: no record, no stage, the tree as it
    // was; once it is moved away, the same operation installs.
    const auto refused_at_promotion = [](Installation& in) {
        const auto before = snapshot_tree(in.prefix + "/" + VERSION);
        const OperationReference op = in.admit();
        auto refused = in.install(op);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, ProviderErrorKind::recovery_required);
        EXPECT_EQ(refused.error().message,
                  in.prefix + "/" + VERSION +
                      " is not a version this provider installed: no record of the prefix describes it, and it "
                      "does not hold what the download of " + VERSION + " makes; move it away, then apply the "
                      "same plan again");
        EXPECT_EQ(snapshot_tree(in.prefix + "/" + VERSION), before);
        EXPECT_FALSE(in.record());
        EXPECT_EQ(in.top_names(), (std::set<std::string>{"bin", VERSION}));
        std::filesystem::rename(in.prefix + "/" + VERSION, in.prefix + "-moved");
        auto installed = in.install(op);
        ASSERT_TRUE(installed) << installed.error().display();
    };
    {
        Installation in;
        make_dirs(in.prefix + "/" + VERSION);
        write_file(in.prefix + "/" + VERSION + "/vesk", "#!/bin/sh\necho someone else's\n", 0755);
        refused_at_promotion(in);
    }
    {
        // The same bytes in a tree of another mode than this umask gives.
        Installation in;
        make_dirs(in.prefix + "/" + VERSION);
        ::chmod((in.prefix + "/" + VERSION).c_str(), 0700);
        write_file(in.prefix + "/" + VERSION + "/vesk", BARE, 0755);
        refused_at_promotion(in);
    }
    ::umask(previous);
}

// A version whose receipt is there but whose tree is gone, or has lost a recorded file, is
// made anew from the download; nothing else is left beside it, since nothing differed.
TEST(ArtifactInstallation, AVersionTreeGoneOrMissingAFileIsMadeAnew) {
    for (const auto& [what, damage] : std::vector<std::pair<std::string, std::function<void(const Installation&)>>>{
             {"the tree gone", [](const Installation& in) { std::filesystem::remove_all(in.prefix + "/" + VERSION); }},
             {"its file gone", [](const Installation& in) { std::filesystem::remove(in.prefix + "/" + VERSION + "/vesk"); }},
         }) {
        SCOPED_TRACE(what);
        Installation in;
        ASSERT_TRUE(in.install(in.admit()));
        damage(in);
        auto reinstalled = in.install(in.admit(IntentKind::update));
        ASSERT_TRUE(reinstalled) << reinstalled.error().display();
        expect_installed(in, {{"vesk", "file 0755 " + BARE}});
    }
}

TEST(ArtifactInstallation, RefusalsBeforeAndDuringTheTransaction) {
    {
        // An archive without the planned entry point.
        Installation in(Download{testing::write_zip(testing::stored_archive({{"vesk", BARE}})), ArchiveKind::zip,
                                 "bin/vesk"});
        auto missing = in.install(in.admit());
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().kind, ProviderErrorKind::integrity_mismatch);
        EXPECT_EQ(missing.error().message,
                  "the archive does not contain bin/vesk, which the plan named as the executable");
        auto record = in.record();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->phase, InstallationPhase::extracting);
        EXPECT_FALSE(exists(in.prefix + "/" + VERSION));
    }
    for (const auto& [what, change] : std::vector<std::pair<std::string, std::function<void(PlatformArtifact&)>>>{
             {"another length than the compiled one", [](PlatformArtifact& r) { r.byte_length += 1; }},
             {"another digest than the compiled one",
              [](PlatformArtifact& r) {
                  // The row holds views, so the digest must outlive it.
                  static const std::string other = "sha256:" + std::string(64, 'e');
                  r.sha256 = other;
              }},
         }) {
        SCOPED_TRACE(what);
        Installation in;
        change(in.row);
        auto differs = in.install(in.admit());
        ASSERT_FALSE(differs);
        EXPECT_EQ(differs.error().kind, ProviderErrorKind::integrity_mismatch);
        EXPECT_EQ(differs.error().message, "software artifact differs from the compiled length or SHA-256");
        EXPECT_FALSE(in.record().has_value());
        EXPECT_FALSE(exists(in.prefix + "/" + VERSION));
    }
    {
        // An interrupted installation of the command is never overwritten.
        Installation in;
        const OperationReference op = in.admit();
        in.row.entry_point = "";
        write_file(in.artifact, in.download.bytes);
        {
            testing::ScopedFaultHook stop([](std::string_view op_name, std::string_view) {
                return op_name == "rename" ? EIO : 0;
            });
            ASSERT_FALSE(in.install(op));
        }
        ASSERT_TRUE(in.record());
        const auto names = in.top_names();
        EXPECT_FALSE(in.install(op));
        EXPECT_EQ(in.top_names(), names);
    }
    {
        // An operation that is not the prefix's active one.
        Installation in;
        in.admit();
        auto other = in.install(OperationReference{"op-9", sha256_digest_text("other")});
        ASSERT_FALSE(other);
        EXPECT_EQ(other.error().kind, ProviderErrorKind::recovery_required);
        EXPECT_EQ(other.error().message, "a software operation is pending under " + in.prefix +
                                             ": software_install of vesk 1.0.52 (operation_id op-1); apply its plan "
                                             "again to finish it (or, where that plan file is lost, a plan of the "
                                             "same operation and version made again with --operation-id op-1); a "
                                             "new plan cannot recover or replace its recorded operation");
        EXPECT_FALSE(in.record().has_value());
    }
}

void recover(Installation& in);

// A step on a worker thread, or run beside another, that runs out of memory fails the
// installation with its text as the program's own failure: the record stays at its
// extraction, and the same operation run again installs the version.
TEST(ArtifactInstallation, AStepThatRunsOutOfMemoryFailsTheInstallationUntilItIsRunAgain) {
    // Larger than the blocks the central directory is read from, so that the entries are
    // read on the thread that reads them ahead.
    const std::string large(300000, 'r');
    const std::string zip =
        testing::write_zip(testing::stored_archive({{"README", large}, {"bin/", ""}, {"bin/vesk", BARE}}));
    struct Case {
        std::string name;
        Download download;
        std::function<std::shared_ptr<void>()> fault;
        std::string message;
        std::map<std::string, std::string> tree;
    };
    const std::map<std::string, std::string> bare_tree = {{"vesk", "file 0755 " + BARE}};
    const Case cases[] = {
        {"the executable's flush, on the calling thread", Download{BARE},
         [] {
             return std::make_shared<testing::ScopedFaultHook>([](std::string_view op, std::string_view path) -> int {
                 if (op == "fsync" && path == "executable") throw std::bad_alloc();
                 return 0;
             });
         },
         "executable could not be flushed: out of memory", bare_tree},
        {"the stage's measurement beside that flush", Download{BARE},
         [] { return std::make_shared<testing::OutOfMemoryOffThisThread>("stat", "", 1); },
         "the step run beside the executable's flush failed: out of memory", bare_tree},
        {"the zip's reading thread", Download{zip, ArchiveKind::zip, "bin/vesk"},
         [] { return std::make_shared<testing::OutOfMemoryOffThisThread>("read", "software artifact", 1); },
         "zip entries could not be read ahead of the writes: out of memory",
         {{"README", "file 0644 " + large}, {"bin", "dir 0755"}, {"bin/vesk", "file 0755 " + BARE}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Installation in(c.download);
        const OperationReference op = in.admit();
        Result<InstalledVersion> failed;
        {
            const std::shared_ptr<void> fault = c.fault();
            failed = in.install(op);
        }
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind, ProviderErrorKind::state_unavailable);
        EXPECT_EQ(failed.error().message, c.message);
        auto record = in.record();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->phase, InstallationPhase::extracting);

        recover(in);
        auto installed = in.install(op);
        ASSERT_TRUE(installed) << installed.error().display();
        expect_installed(in, c.tree);
    }
}

TEST(ArtifactInstallation, ChangesByOthersAreRefusedBeforeAnythingMoves) {
    {
        // The download changed after its verification: refused before any record.
        Installation in;
        const OperationReference op = in.admit();
        auto reader = testing::verified_reader_of(in.artifact);
        testing::change_byte(in.artifact, 3);
        auto changed = install_software_artifact(in.release, in.row, std::move(reader), in.prefix, op);
        ASSERT_FALSE(changed);
        EXPECT_EQ(changed.error().kind, ProviderErrorKind::integrity_mismatch);
        EXPECT_FALSE(in.record().has_value());
        EXPECT_FALSE(exists(in.prefix + "/" + VERSION));
    }
    {
        // bin changed by someone else while the stage was filled: refused at promotion.
        Installation in;
        ASSERT_TRUE(in.install(in.admit()));
        const auto tree = snapshot_tree(in.prefix + "/" + VERSION);
        const OperationReference op = in.admit(IntentKind::update);
        bool touched = false;
        testing::ScopedFaultHook meddle([&](std::string_view op_name, std::string_view path) {
            if (!touched && op_name == "mkdir" && path.find(".incoming-") != std::string_view::npos) {
                touched = true;
                ::unlink((in.prefix + "/bin/.vesk.version").c_str());
            }
            return 0;
        });
        expect_refused(in.install(op), false);
        auto record = in.record();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->phase, InstallationPhase::extracting);
        EXPECT_EQ(snapshot_tree(in.prefix + "/" + VERSION), tree);
        EXPECT_FALSE(exists(in.prefix + "/" + record->quarantine));
    }
}

// The stage is first measured right after its extraction; the seal checks the stage
// against that measurement, re-checking by status where the run remembers what it read.
// A stage file rewritten in place after the measurement, its size and modification time
// put back, is refused at the seal, with or without that memory, and nothing moves.
TEST(ArtifactInstallation, AStageFileChangedAfterItsMeasurementIsRefusedAtTheSeal) {
    for (bool remembered : {true, false}) {
        SCOPED_TRACE(remembered ? "the run remembers what it read" : "nothing remembered");
        Installation in;
        std::optional<ContentMemoScope> scope;
        if (remembered) scope.emplace();
        const OperationReference op = in.admit();
        bool changed = false;
        // The seal's look for its quarantine name comes after the measurement.
        testing::ScopedFaultHook meddle([&](std::string_view, std::string_view path) {
            if (changed || path.find(".replaced-") == std::string_view::npos) return 0;
            changed = true;
            for (const auto& entry : std::filesystem::directory_iterator(in.prefix)) {
                if (!entry.path().filename().string().starts_with(".incoming-")) continue;
                const std::string file = entry.path().string() + "/vesk";
                struct stat before {};
                EXPECT_EQ(::stat(file.c_str(), &before), 0);
                const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
                EXPECT_GE(fd, 0);
                EXPECT_EQ(::pwrite(fd, "E", 1, 10), 1);
                const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
                EXPECT_EQ(::futimens(fd, times), 0);
                ::close(fd);
            }
            return 0;
        });
        expect_refused(in.install(op), false);
        EXPECT_TRUE(changed);
        auto record = in.record();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->phase, InstallationPhase::extracting);
        EXPECT_FALSE(record->sealed_digest.has_value());
        EXPECT_FALSE(exists(in.prefix + "/" + VERSION));
    }
}

// A bare executable is read once after extraction writes it: beside its flush, though it
// was changed a moment before. The seal, the check after the rename and the exposure
// re-check that measurement by status.
TEST(ArtifactInstallation, ABareExecutableIsReadOnceAfterItIsWritten) {
    Installation in(Download{std::string(200'000, 'v')});
    if (auto untrusted = testing::untrusted_change_times(in.prefix)) GTEST_SKIP() << *untrusted;
    std::optional<ContentMemoScope> scope;
    scope.emplace();
    const OperationReference op = in.admit();
    auto reads_of_vesk = [](std::string_view call, std::string_view path) {
        return call == "read" && (path == "vesk" || path.ends_with("/vesk"));
    };
    std::size_t reads = 0;
    {
        testing::ScopedFaultHook count([&](std::string_view call, std::string_view path) {
            reads += reads_of_vesk(call, path) ? 1 : 0;
            return 0;
        });
        auto installed = in.install(op);
        ASSERT_TRUE(installed) << installed.error().display();
    }
    scope.reset();
    std::size_t one_pass = 0;
    {
        const sys::UniqueFd tree = *sys::open(in.prefix + "/" + VERSION, O_RDONLY | O_DIRECTORY);
        testing::ScopedFaultHook count([&](std::string_view call, std::string_view path) {
            one_pass += reads_of_vesk(call, path) ? 1 : 0;
            return 0;
        });
        ASSERT_TRUE(stage_digest(tree.get()));
    }
    ASSERT_GT(one_pass, 2u);
    EXPECT_EQ(reads, one_pass);
}

bool killed_at(std::size_t k, const std::function<bool()>& body) { return testing::killed_in_child_at(k, body); }

// The next run finds the interrupted installation and completes or undoes it.
void recover(Installation& in) {
    auto pending = load_pending_installation(in.prefix, "vesk");
    ASSERT_TRUE(pending) << pending.error().display() << " " << pending.error().source.value_or("");
    if (!*pending) return;
    InstallationState state = std::move(**pending);
    auto recovered = recover_installation(state);
    ASSERT_TRUE(recovered) << recovered.error().display() << " " << recovered.error().source.value_or("");
    if (*recovered == Recovery::undone) return;
    ASSERT_EQ(*recovered, Recovery::promoted);
    ASSERT_TRUE(expose_installed_version(state));
    ASSERT_TRUE(finish_installation(std::move(state)));
}

struct Sweep {
    const char* name;
    bool update;         // a version tree with its receipt is there before
    // Every n-th kill point: each point costs a whole installation (an update's two), and the
    // sweep must stay within the test time limit on a loaded machine; the states between
    // them are covered by the recovery table below.
    std::size_t stride;
};

class InstallationCrash : public ::testing::TestWithParam<Sweep> {};

// Killed at every file-changing call, the next run leaves the version installed whole or
// the prefix as it was, with no stage or quarantine left.
TEST_P(InstallationCrash, EveryKillPointEndsInstalledOrAsBefore) {
    const std::string earlier = "#!/bin/sh\necho earlier build\n";
    auto prepare = [&](Installation& in) {
        if (!GetParam().update) return;
        write_file(in.artifact, earlier);
        in.row.sha256 = in.sha256 = sha256_digest_text(earlier);
        in.row.byte_length = earlier.size();
        ASSERT_TRUE(in.install(in.admit()));
        write_file(in.artifact, BARE);
        in.row.sha256 = in.sha256 = sha256_digest_text(BARE);
        in.row.byte_length = BARE.size();
    };
    std::size_t checked = 0;
    for (std::size_t k = 1;; k += KILL_POINT_STRIDE * GetParam().stride) {
        ASSERT_LT(k, 2000u);
        Installation in;
        prepare(in);
        if (::testing::Test::HasFatalFailure()) return;
        const auto before = snapshot_tree(in.prefix);
        const OperationReference op = in.admit(GetParam().update ? IntentKind::update : IntentKind::install);
        if (!killed_at(k, [&] { return in.install(op).has_value(); })) break;
        SCOPED_TRACE("killed at call " + std::to_string(k));
        ++checked;
        recover(in);
        if (::testing::Test::HasFatalFailure()) return;
        EXPECT_FALSE(in.record().has_value());
        const auto now = snapshot_tree(in.prefix);
        bool installed = exists(in.prefix + "/" + VERSION + "/vesk") &&
                         testing::read_file(in.prefix + "/" + VERSION + "/vesk") == BARE;
        if (installed) {
            expect_installed(in, {{"vesk", "file 0755 " + BARE}});
        } else {
            // Undone: the prefix as it was, but for a bin directory made for the exposure.
            auto expected = without_metadata(before);
            const auto left = without_metadata(now);
            if (left.contains("bin") && !expected.contains("bin")) expected["bin"] = left.at("bin");
            EXPECT_EQ(left, expected);
        }
        for (const std::string& name : in.top_names()) {
            EXPECT_FALSE(name.starts_with(".incoming-") || name.starts_with(".replaced-")) << name;
        }
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_GT(checked, 0u);
}

INSTANTIATE_TEST_SUITE_P(Installations, InstallationCrash,
                         ::testing::Values(Sweep{"fresh", false, 6}, Sweep{"update", true, 25}),
                         [](const ::testing::TestParamInfo<Sweep>& case_info) { return std::string(case_info.param.name); });

using StateTest = std::function<bool(const Installation&, const SoftwareInstallationRecord&)>;

// An update of vesk 1.0.52 over an earlier build of it, killed at its k-th file-changing
// call; null when the update finishes before it.
std::unique_ptr<Installation> update_killed_at(std::size_t k) {
    auto in = std::make_unique<Installation>(Download{"#!/bin/sh\necho earlier build\n"});
    if (!in->install(in->admit())) throw std::runtime_error("the earlier build does not install");
    write_file(in->artifact, BARE);
    in->row.sha256 = in->sha256 = sha256_digest_text(BARE);
    in->row.byte_length = BARE.size();
    const OperationReference op = in->admit(IntentKind::update);
    if (!killed_at(k, [&] { return in->install(op).has_value(); })) return nullptr;
    return in;
}

bool has(const Installation& in, const std::string& name);

// How far the transaction got; it never goes back as the kill point moves later.
int progress(const Installation& in) {
    std::optional<SoftwareInstallationRecord> r = in.record();
    if (!r) return in.receipt_tree_holds(BARE) ? 9 : 0;
    switch (r->phase) {
        case InstallationPhase::preparing: return has(in, r->stage) ? 2 : 1;
        case InstallationPhase::extracting: return r->files ? 4 : 3;
        case InstallationPhase::promoting:
            if (has(in, r->stage)) return has(in, VERSION) ? 5 : 6;
            return 7;
        case InstallationPhase::promoted: return 8;
    }
    return 0;
}

// The first kill point of the update after which the transaction has reached `level`,
// where the state must be the one `wanted` describes.
std::size_t first_kill_point(int level, const StateTest& wanted) {
    auto reached = [&](std::size_t k) {
        auto in = update_killed_at(k);
        return !in || progress(*in) >= level;
    };
    std::size_t low = 0, high = 1;  // not reached at `low` (0: before any call), reached at `high`
    while (!reached(high)) {
        low = high;
        high *= 2;
    }
    while (high - low > 1) {
        const std::size_t middle = low + (high - low) / 2;
        (reached(middle) ? high : low) = middle;
    }
    auto in = update_killed_at(high);
    std::optional<SoftwareInstallationRecord> record = in ? in->record() : std::nullopt;
    if (!record || !wanted(*in, *record)) throw std::runtime_error("no kill point leaves the state");
    return high;
}

std::unique_ptr<Installation> interrupted_update(int level, const StateTest& wanted) {
    return update_killed_at(first_kill_point(level, wanted));
}

bool has(const Installation& in, const std::string& name) { return exists(in.prefix + "/" + name); }

// Interrupted after the earlier tree was moved aside and before the stage took its name.
bool between_the_renames(const Installation& in, const SoftwareInstallationRecord& r) {
    return r.phase == InstallationPhase::promoting && has(in, r.quarantine) && has(in, r.stage) && !has(in, VERSION);
}

// Also when the earlier tree no longer holds what its receipt says: undoing puts it back as
// it is, and a later installation puts it right.
TEST(InstallationRecovery, BetweenTheRenamesTheEarlierTreeIsPutBack) {
    for (const std::string earlier : {"#!/bin/sh\necho earlier build\n", "#!/bin/sh\necho changed since\n"}) {
        SCOPED_TRACE(earlier);
        auto in = interrupted_update(6, between_the_renames);
        ASSERT_TRUE(in);
        const SoftwareInstallationRecord record = *in->record();
        write_file(in->prefix + "/" + record.quarantine + "/vesk", earlier, 0755);
        const std::string vesk_link = *sys::readlink(in->prefix + "/bin/vesk");
        recover(*in);
        EXPECT_EQ(testing::read_file(in->prefix + "/" + VERSION + "/vesk"), earlier);
        EXPECT_EQ(in->top_names(), (std::set<std::string>{"bin", VERSION}));
        EXPECT_EQ(*sys::readlink(in->prefix + "/bin/vesk"), vesk_link);
        EXPECT_FALSE(in->record());
    }
}

// The undo of that state interrupted anywhere, the promoting record outliving its stage
// included, is finished by the next run.
TEST(InstallationRecovery, AnInterruptedUndoOfAPromotionIsFinishedNextTime) {
    const std::size_t k = first_kill_point(6, between_the_renames);
    std::size_t checked = 0;
    for (std::size_t j = 1;; j += KILL_POINT_STRIDE) {
        ASSERT_LT(j, 500u);
        auto in = update_killed_at(k);
        ASSERT_TRUE(in);
        const bool killed = killed_at(j, [&] {
            auto pending = load_pending_installation(in->prefix, "vesk");
            if (!pending || !*pending) return false;
            InstallationState state = std::move(**pending);
            auto recovered = recover_installation(state);
            return recovered && *recovered == Recovery::undone;
        });
        if (!killed) break;
        SCOPED_TRACE("undo killed at call " + std::to_string(j));
        ++checked;
        recover(*in);
        if (::testing::Test::HasFatalFailure()) return;
        EXPECT_EQ(testing::read_file(in->prefix + "/" + VERSION + "/vesk"), "#!/bin/sh\necho earlier build\n");
        EXPECT_EQ(in->top_names(), (std::set<std::string>{"bin", VERSION}));
        EXPECT_FALSE(in->record());
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_GT(checked, 0u);
}

// What the user did once the transaction was under way: the version tree gone while the
// stage is being filled is undone, the stage removed; a directory at the stage's name once
// promoted is removed, and the promoted tree deleted is left to be made anew. States that
// no interruption leaves and that are nobody's doing are refused and left in place.
TEST(InstallationRecovery, WhatTheUserDidIsSettledAndOtherStatesRefusedUntouched) {
    struct Case {
        const char* name;
        int level;
        StateTest state;
        std::function<void(const Installation&, const SoftwareInstallationRecord&)> change;
        std::optional<Recovery> answer;  // none: refused
    };
    const Case cases[] = {
        {"a stage holding a file while preparing", 2,
         [](const Installation& in, const SoftwareInstallationRecord& r) {
             return r.phase == InstallationPhase::preparing && has(in, r.stage);
         },
         [](const Installation& in, const SoftwareInstallationRecord& r) {
             write_file(in.prefix + "/" + r.stage + "/x", "x");
         },
         std::nullopt},
        {"another directory at the quarantine name", 6, between_the_renames,
         [](const Installation& in, const SoftwareInstallationRecord& r) {
             std::filesystem::rename(in.prefix + "/" + r.quarantine, in.prefix + "/moved");
             make_dirs(in.prefix + "/" + r.quarantine);
         },
         std::nullopt},
        {"the version tree gone while extracting", 3,
         [](const Installation& in, const SoftwareInstallationRecord& r) {
             return r.phase == InstallationPhase::extracting && has(in, r.stage);
         },
         [](const Installation& in, const SoftwareInstallationRecord&) {
             std::filesystem::remove_all(in.prefix + "/" + VERSION);
         },
         Recovery::undone},
        {"a stage directory again once promoted, the tree gone", 8,
         [](const Installation&, const SoftwareInstallationRecord& r) { return r.phase == InstallationPhase::promoted; },
         [](const Installation& in, const SoftwareInstallationRecord& r) {
             make_dirs(in.prefix + "/" + r.stage);
             write_file(in.prefix + "/" + r.stage + "/x", "x");
             std::filesystem::remove_all(in.prefix + "/" + VERSION);
         },
         Recovery::remake},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto in = interrupted_update(c.level, c.state);
        ASSERT_TRUE(in);
        const SoftwareInstallationRecord record = *in->record();
        c.change(*in, record);
        const auto before = without_metadata(snapshot_tree(in->prefix));
        auto pending = load_pending_installation(in->prefix, "vesk");
        ASSERT_TRUE(pending && *pending);
        auto recovered = recover_installation(**pending);
        if (!c.answer) {
            expect_refused(recovered);
            EXPECT_EQ(without_metadata(snapshot_tree(in->prefix)), before);
            EXPECT_EQ(in->record(), record);
            continue;
        }
        ASSERT_TRUE(recovered) << recovered.error().display();
        EXPECT_EQ(*recovered, *c.answer);
        EXPECT_FALSE(has(*in, record.stage));
        EXPECT_FALSE(has(*in, VERSION));
        EXPECT_EQ(in->record().has_value(), c.answer == Recovery::remake);
    }
}

TEST(PendingInstallation, NothingPendingAndRecordsThatNoLongerDescribeThePrefix) {
    Installation in;
    EXPECT_FALSE(*load_pending_installation(in.prefix + "/absent", "vesk"));
    EXPECT_FALSE(*load_pending_installation(in.prefix, "vesk"));
    expect_refused(load_pending_installation(in.prefix, "../vesk"), false);

    auto stopped = interrupted_update(6, between_the_renames);
    ASSERT_TRUE(stopped);
    const SoftwareInstallationRecord record = *stopped->record();
    auto store = [&](const SoftwareInstallationRecord& changed) {
        ASSERT_TRUE(put_software_record(stopped->open_prefix().get(), installation_record_key("vesk"),
                                        encode_installation_record(changed)));
    };
    SoftwareInstallationRecord other_root = record;
    other_root.root_identity.inode += 1;
    store(other_root);
    expect_refused(load_pending_installation(stopped->prefix, "vesk"), false);
    SoftwareInstallationRecord other_bin = record;
    other_bin.launch.bin_identity.inode += 1;
    store(other_bin);
    expect_refused(load_pending_installation(stopped->prefix, "vesk"));
    ASSERT_TRUE(put_software_record(stopped->open_prefix().get(), installation_record_key("vesk"), "{}"));
    expect_refused(load_pending_installation(stopped->prefix, "vesk"), false);
    store(record);
    auto loaded = load_pending_installation(stopped->prefix, "vesk");
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->record, record);
}

}  // namespace
}  // namespace vss::core::software::artifact_installation_test
