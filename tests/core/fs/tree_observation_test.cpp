#include "core/fs/tree_observation.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <new>

#include "core/digest/sha256.hpp"
#include "support/fault.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::core::tree_observation_test {
namespace {

using testing::make_dirs;
using testing::make_symlink;
using testing::write_file;

// The system's reasons the failures below end with.
constexpr const char* IO_ERROR = ": Input/output error (os error 5)";
constexpr const char* NOT_A_DIRECTORY = ": Not a directory (os error 20)";

const std::string EMPTY_DIGEST = "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string digest_of(const std::string& base, const std::vector<std::string>& roots,
                      const std::vector<std::string>& excluded = {}) {
    auto r = observe_tree(base, roots, excluded);
    if (!r) return "error: " + r.error().message;
    return *r;
}

// Binds a listening-less Unix socket at `path`; false when the path is too long for one.
bool make_socket(const std::string& path) {
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) return false;
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// The expected value was computed independently (Python hashlib over the documented
// byte format).
TEST(TreeObservation, DigestOfAKnownTree) {
    testing::TempDir dir;
    write_file(dir.join("a/f"), "hello", 0644);
    write_file(dir.join("a/x"), "", 0755);
    make_symlink("../nowhere", dir.join("a/l"));
    auto entries = observe_tree_entries(dir.path(), {"a"}, {});
    ASSERT_TRUE(entries);
    std::vector<TreeEntry> expected = {
        {"a", "dir", ""},
        {"a/f", "file:-", sha256_digest_text("hello")},
        {"a/l", "link", "../nowhere"},
        {"a/x", "file:x", sha256_digest_text("")},
    };
    EXPECT_EQ(*entries, expected);
    EXPECT_EQ(digest_of(dir.path(), {"a"}), "sha256:fd1f4086ba1a728a8a05e39671c53b395d4022dca93121724d1f962a21b736e2");
    EXPECT_EQ(*digest_directory_tree(dir.path()), *observe_tree(dir.path(), {"a"}, {}));
}

TEST(TreeObservation, RootsAndExclusions) {
    testing::TempDir dir;
    write_file(dir.join("skills/s/SKILL.md"), "s");
    write_file(dir.join("AGENTS.md"), "agents");
    write_file(dir.join("plugins/known_marketplaces.json"), "runtime");
    write_file(dir.join("plugins/p.json"), "p");
    make_dirs(dir.join(".vesk-setup-system"));
    write_file(dir.join(".vesk-setup-system/journal.json"), "{}");
    const std::string base = dir.path();

    EXPECT_EQ(digest_of(base, {}), EMPTY_DIGEST);
    EXPECT_EQ(digest_of(base, {"missing", "AGENTS.md"}, {"AGENTS.md"}), EMPTY_DIGEST);
    // Unsorted, duplicated and nested roots are observed once, through the outer root.
    EXPECT_EQ(digest_of(base, {"skills/s", "skills", "AGENTS.md", "skills"}), digest_of(base, {"AGENTS.md", "skills"}));
    EXPECT_NE(digest_of(base, {"skills/s"}), digest_of(base, {"skills"}));

    // A nested excluded path is left out wherever the walk meets it.
    const std::string without_runtime = digest_of(base, {"plugins"}, {"plugins/known_marketplaces.json"});
    write_file(dir.join("plugins/known_marketplaces.json"), "changed by the harness");
    EXPECT_EQ(digest_of(base, {"plugins"}, {"plugins/known_marketplaces.json"}), without_runtime);
    EXPECT_NE(digest_of(base, {"plugins"}), without_runtime);

    auto target = canonicalize_target(base, ".vesk-setup-system");
    ASSERT_TRUE(target);
    auto identity = digest_target_identity(*target, {".vesk-setup-system", "QUARN-VESK-PROVIDER.json", "AGENTS.md"},
                                           {"QUARN-VESK-PROVIDER.json"});
    ASSERT_TRUE(identity);
    EXPECT_EQ(*identity, digest_of(base, {"AGENTS.md"}));
}

TEST(TreeObservation, WhatChangesTheDigest) {
    testing::TempDir one, two;
    for (const testing::TempDir* d : {&one, &two}) {
        write_file(d->join("skills/a.md"), "a", 0644);
        make_symlink("/elsewhere", d->join("skills/link"));
        make_symlink("/", d->join("skills/dirlink"));
    }
    // Other mode bits and timestamps do not count; the link to a directory is not followed.
    ::chmod(two.join("skills/a.md").c_str(), 0600);
    ::chmod(two.join("skills").c_str(), 0700);
    const std::vector<std::string> roots = {"skills"};
    auto first = digest_of(one.path(), roots);
    EXPECT_EQ(digest_of(two.path(), roots), first);

    // Staging files of the durable replacement never count; look-alikes do.
    write_file(two.join("skills/.config.toml.staging"), "half written");
    EXPECT_EQ(digest_of(two.path(), roots), first);
    for (const char* name : {".staging", "..staging"}) {
        write_file(two.join(std::string("skills/") + name), "");
        EXPECT_NE(digest_of(two.path(), roots), first) << name;
        ::unlink(two.join(std::string("skills/") + name).c_str());
    }

    ::chmod(two.join("skills/a.md").c_str(), 0610);
    EXPECT_NE(digest_of(two.path(), roots), first);
    ::chmod(two.join("skills/a.md").c_str(), 0600);
    write_file(two.join("skills/a.md"), "b", 0600);
    EXPECT_NE(digest_of(two.path(), roots), first);
}

TEST(TreeObservation, BaseMustBeADirectory) {
    testing::TempDir dir;
    write_file(dir.join("file"), "");
    for (std::string base : {dir.join("file"), dir.join("missing")}) {
        auto r = observe_tree(base, {"x"}, {});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ProviderErrorKind::invalid_target);
        EXPECT_EQ(r.error().message, base + " is not a directory");
    }
    auto r = digest_directory_tree(dir.join("missing"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, dir.join("missing") + " is not a directory");
}

// Transient failures are retried up to 8 attempts; a vanishing entry is skipped.
TEST(TreeObservation, RetriesAndVanishingEntries) {
    testing::TempDir dir;
    write_file(dir.join("r/file"), "content");
    make_symlink("t", dir.join("r/link"));
    const std::string reference = digest_of(dir.path(), {"r"});

    struct Case {
        std::string op;
        std::string path;
        std::string message;
    };
    const Case cases[] = {
        {"stat", dir.join("r/file"), "cannot stat " + dir.join("r/file") + IO_ERROR},
        {"readlink", dir.join("r/link"), "cannot read link " + dir.join("r/link") + IO_ERROR},
        {"open", dir.join("r/file"), "cannot open " + dir.join("r/file") + IO_ERROR},
        {"read", dir.join("r/file"), "cannot read " + dir.join("r/file") + IO_ERROR},
    };
    for (const Case& c : cases) {
        for (int failures : {7, 8}) {
            SCOPED_TRACE(c.op + " x" + std::to_string(failures));
            int calls = 0;
            Result<std::string> r;
            {
                testing::ScopedFaultHook hook([&](std::string_view op, std::string_view path) {
                    // The vanish check of a failed digest reads the status once more.
                    if (op != c.op || path != c.path) return 0;
                    return ++calls <= failures ? EIO : 0;
                });
                r = observe_tree(dir.path(), {"r"}, {});
            }
            if (failures < 8) {
                ASSERT_TRUE(r) << r.error().message;
                EXPECT_EQ(*r, reference);
            } else {
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error().kind, ProviderErrorKind::state_unavailable);
                EXPECT_EQ(r.error().message, c.message);
                EXPECT_EQ(calls, 8);
            }
        }
    }

    // A file that cannot be opened and whose status cannot be read either is not taken
    // for one that vanished: the observation fails.
    {
        testing::ScopedFaultHook hook([&](std::string_view op, std::string_view path) {
            return (op == "open" || op == "stat") && path == dir.join("r/file") ? EIO : 0;
        });
        auto r = observe_tree(dir.path(), {"r"}, {});
        ASSERT_FALSE(r) << *r;
        EXPECT_EQ(r.error().kind, ProviderErrorKind::state_unavailable);
        EXPECT_EQ(r.error().message, "cannot open " + dir.join("r/file") + IO_ERROR);
    }

    // Deleted between the listing and the digest: skipped without error.
    {
        const std::string victim = dir.join("r/file");
        testing::ScopedFaultHook hook([&](std::string_view op, std::string_view path) {
            if (op == "open" && path == victim) ::unlink(victim.c_str());
            return 0;
        });
        auto r = observe_tree_entries(dir.path(), {"r"}, {});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->size(), 2u);  // r and r/link
    }

    const std::string listed = dir.join("r");
    testing::ScopedFaultHook hook([&](std::string_view op, std::string_view path) {
        return op == "open" && path == listed ? EACCES : 0;
    });
    auto r = observe_tree(dir.path(), {"r"}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "cannot list " + listed + ": Permission denied (os error 13)");
}

// A pipe, socket or device is recorded as what it is and never read, so the walk cannot hang.
TEST(TreeObservation, SpecialFilesAreReportedWithoutReading) {
    testing::TempDir dir;
    make_dirs(dir.join("r"));
    ASSERT_EQ(::mkfifo(dir.join("r/pipe").c_str(), 0644), 0);
    bool have_socket = make_socket(dir.join("r/sock")) && ::chmod(dir.join("r/sock").c_str(), 0755) == 0;
    bool have_device = ::mknod(dir.join("r/zero").c_str(), S_IFCHR | 0644, makedev(1, 5)) == 0 &&
                       ::chmod(dir.join("r/zero").c_str(), 0644) == 0;
    auto entries = observe_tree_entries(dir.path(), {"r"}, {});
    ASSERT_TRUE(entries) << entries.error().message;
    std::map<std::string, std::string> details;
    for (const TreeEntry& e : *entries) details[e.path] = e.kind + " " + e.detail;
    EXPECT_EQ(details["r/pipe"], "file:- special:fifo");
    if (have_socket) {
        EXPECT_EQ(details["r/sock"], "file:x special:socket");
    }
    if (have_device) {
        EXPECT_EQ(details["r/zero"], "file:- special:character-device");
    }

    // A regular file replaced by a pipe after its status was read is not read either.
    write_file(dir.join("r/swapped"), "x");
    const std::string swapped = dir.join("r/swapped");
    testing::ScopedFaultHook hook([&](std::string_view op, std::string_view path) {
        if (op == "open" && path == swapped) {
            ::unlink(swapped.c_str());
            ::mkfifo(swapped.c_str(), 0644);
        }
        return 0;
    });
    entries = observe_tree_entries(dir.path(), {"r"}, {});
    ASSERT_TRUE(entries) << entries.error().message;
    bool found = false;
    for (const TreeEntry& e : *entries) found |= e.path == "r/swapped" && e.detail == "special:fifo";
    EXPECT_TRUE(found);
}

// A tree large enough to be read on the reader threads, with every kind of entry mixed in:
// the entries must be exactly those written, whichever thread read which file.
TEST(TreeObservation, ALargeTreeIsObservedExactly) {
    testing::TempDir dir;
    std::vector<TreeEntry> expected = {{"r", "dir", ""}};
    for (int d = 0; d < 12; ++d) {
        const std::string sub = "r/d" + std::to_string(d);
        expected.push_back({sub, "dir", ""});
        for (int f = 0; f < 60; ++f) {
            const std::string rel = sub + "/f" + std::to_string(f);
            // Sizes around the digest buffer's, so that a file read in several parts counts.
            std::string content(static_cast<std::size_t>(f % 3 == 0 ? 65536 + f : f * 7), static_cast<char>('a' + d));
            const bool executable = f % 5 == 0;
            write_file(dir.join(rel), content, executable ? 0755 : 0644);
            expected.push_back({rel, executable ? "file:x" : "file:-", sha256_digest_text(content)});
        }
        make_symlink("f0", dir.join(sub + "/link"));
        expected.push_back({sub + "/link", "link", "f0"});
        write_file(dir.join(sub + "/.f1.staging"), "never counted");
    }
    ASSERT_EQ(::mkfifo(dir.join("r/d3/pipe").c_str(), 0644), 0);
    ::chmod(dir.join("r/d3/pipe").c_str(), 0644);
    expected.push_back({"r/d3/pipe", "file:-", "special:fifo"});
    std::sort(expected.begin(), expected.end(), [](const TreeEntry& a, const TreeEntry& b) { return a.path < b.path; });

    auto entries = observe_tree_entries(dir.path(), {"r"}, {});
    ASSERT_TRUE(entries) << entries.error().message;
    EXPECT_EQ(*entries, expected);
    EXPECT_EQ(*digest_directory_tree(dir.path()), tree_digest(expected));

    // The same files named one by one as roots: many roots in one directory are looked up
    // in its listing, absent ones skipped, and the result is the same entries.
    std::vector<std::string> roots;
    std::vector<TreeEntry> files;
    for (const TreeEntry& e : expected) {
        if (e.kind == "dir") continue;
        roots.push_back(e.path);
        files.push_back(e);
        roots.push_back(e.path + "-absent");
    }
    std::reverse(roots.begin(), roots.end());
    auto named = observe_tree_entries(dir.path(), roots, {"r/d0/f1"});
    ASSERT_TRUE(named) << named.error().message;
    std::erase_if(files, [](const TreeEntry& e) { return e.path == "r/d0/f1"; });
    EXPECT_EQ(*named, files);
}

// A read that keeps failing among many files read on several threads names that file;
// of two such files, the one the walk meets first (roots are walked in path order).
TEST(TreeObservation, AFailingReadAmongManyIsReported) {
    testing::TempDir dir;
    for (int d = 0; d < 4; ++d) {
        for (int f = 0; f < 250; ++f) {
            write_file(dir.join("r/d" + std::to_string(d) + "/f" + std::to_string(f)), std::to_string(f));
        }
    }
    const std::string first = dir.join("r/d1/f123");
    const std::string later = dir.join("r/d3/f5");
    testing::ScopedFaultHook hook([&](std::string_view op, std::string_view path) {
        return op == "read" && (path == first || path == later) ? EIO : 0;
    });
    auto r = observe_tree(dir.path(), {"r/d3", "r/d1", "r/d0", "r/d2"}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ProviderErrorKind::state_unavailable);
    EXPECT_EQ(r.error().message, "cannot read " + first + IO_ERROR);
}

// A read that throws (an allocation that fails), whichever thread reads the file, fails the
// whole observation with its text: which files the reads left undone is not known, so
// none is taken for absent. Every reader ends, and the tree is then observed as ever.
TEST(TreeObservation, AReadThatThrowsFailsTheObservation) {
    for (const int files : {5, 1000}) {
        SCOPED_TRACE(std::to_string(files) + " files");
        testing::TempDir dir;
        for (int f = 0; f < files; ++f) write_file(dir.join("r/d" + std::to_string(f % 4) + "/f" + std::to_string(f)), "x");
        const int middle = files / 2;
        const std::string thrown = dir.join("r/d" + std::to_string(middle % 4) + "/f" + std::to_string(middle));
        {
            testing::ScopedFaultHook hook([&](std::string_view op, std::string_view path) -> int {
                if (op == "read" && path == thrown) throw std::bad_alloc();
                return 0;
            });
            auto r = observe_tree(dir.path(), {"r"}, {});
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, ProviderErrorKind::state_unavailable);
            EXPECT_EQ(r.error().message, "cannot read the files beneath " + dir.path() + ": out of memory");
        }
        EXPECT_TRUE(observe_tree(dir.path(), {"r"}, {}));
    }
}

// Directories waiting for their files to be read are held open only so many at a time: a
// wide tree is observed within a small descriptor limit.
TEST(TreeObservation, AWideTreeFitsAFewDescriptors) {
    testing::TempDir dir;
    for (int d = 0; d < 400; ++d) write_file(dir.join("r/d" + std::to_string(d) + "/f"), std::to_string(d));
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 160);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    auto entries = observe_tree_entries(dir.path(), {"r"}, {});
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(entries) << entries.error().message;
    EXPECT_EQ(entries->size(), 801u);
}

// Nothing is reached through a symbolic link on the way to a root, whether the base is a
// held target or a plain directory: the root fails as a status that cannot be read, and
// nothing of what the link points at is read.
TEST(TreeObservation, ALinkOnTheWayToARootIsNeverFollowed) {
    testing::TempDir dir;
    write_file(dir.join("outside/b/secret"), "not the target's");
    make_dirs(dir.join("t"));
    make_symlink(dir.join("outside"), dir.join("t/a"));
    write_file(dir.join("t/file"), "x");
    const std::string root = dir.join("t/a/b/secret");
    auto plain = observe_tree(dir.join("t"), {"a/b/secret"}, {});
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().message, "cannot stat " + root + NOT_A_DIRECTORY);

    auto target = canonicalize_target(dir.join("t"), ".vesk-setup-system");
    ASSERT_TRUE(target);
    auto held = digest_target_identity(*target, {"a/b/secret"}, {});
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().message, "cannot stat " + root + NOT_A_DIRECTORY);
    // A file standing where a directory is expected holds nothing: the root below it is
    // absent, as it is where nothing stands, while the link above still refuses.
    auto through_file = observe_target(*target, {"file/x"}, {});
    ASSERT_TRUE(through_file) << through_file.error().message;
    EXPECT_EQ(through_file->entries, std::vector<TreeEntry>{});
    EXPECT_FALSE(digest_target_identity(*target, {"file/x", "a/b/secret"}, {}));
    // A link to a file, which an open as a directory answers as it answers the file, is
    // still a link on the way.
    make_symlink(dir.join("outside/b/secret"), dir.join("t/to_file"));
    auto through_link = digest_target_identity(*target, {"to_file/x"}, {});
    ASSERT_FALSE(through_link);
    EXPECT_EQ(through_link.error().message, "cannot stat " + dir.join("t/to_file/x") + NOT_A_DIRECTORY);
    // The link itself as a root is recorded, not followed.
    auto link = observe_target(*target, {"a"}, {});
    ASSERT_TRUE(link);
    EXPECT_EQ(link->entries, (std::vector<TreeEntry>{{"a", "link", dir.join("outside")}}));

    // A root that would climb out of the base is refused before anything is opened.
    auto climbing = digest_target_identity(*target, {"../outside"}, {});
    ASSERT_FALSE(climbing);
    EXPECT_EQ(climbing.error().kind, ProviderErrorKind::integrity_mismatch);
}

// The walk tells whether a staging name below a root was more than a file, since the
// digest leaves it out and a check for links cannot rely on the walk there.
TEST(TreeObservation, StagingNamesThatAreNotFilesAreNoted) {
    testing::TempDir dir;
    write_file(dir.join("r/.a.staging"), "half written");
    auto target = canonicalize_target(dir.path(), ".vesk-setup-system");
    ASSERT_TRUE(target);
    auto files_only = observe_target(*target, {"r"}, {});
    ASSERT_TRUE(files_only);
    EXPECT_FALSE(files_only->irregular_staging);
    make_symlink("/", dir.join("r/.b.staging"));
    auto with_link = observe_target(*target, {"r"}, {});
    ASSERT_TRUE(with_link);
    EXPECT_TRUE(with_link->irregular_staging);
    EXPECT_EQ(tree_digest(with_link->entries), tree_digest(files_only->entries));
}

}  // namespace
}  // namespace vss::core::tree_observation_test
