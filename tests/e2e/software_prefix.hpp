#pragma once
// Software prefixes as the end-to-end tests lay them out (version trees with their receipts,
// bin exposing one of them, as completed installs leave them) and check what an operation
// left: the prefix's own entries (version trees, bin and its names, byte for byte), the
// names its metadata directory holds, and the records store, which must be intact and
// settled.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/digest/sha256.hpp"
#include "core/records/held_connection.hpp"
#include "core/software/exposure_manifest.hpp"
#include "core/software/identity.hpp"
#include "core/software/operations_table.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/prefix_tree.hpp"
#include "core/software/receipt.hpp"
#include "core/software/software_records.hpp"
#include "core/software/stage_digest.hpp"
#include "core/sys/sys.hpp"
#include "support/files.hpp"
#include "support/run_program.hpp"

namespace vss::testing {

inline const std::string PREFIX_METADATA_DIR(core::software::PREFIX_METADATA_DIR_NAME);

// The receipt of `version` for its tree as it stands, as a completed install of a download
// with `bytes` leaves it: the version then counts as installed.
inline void record_version(const std::string& prefix, const std::string& version, const std::string& bytes = "") {
    namespace sw = core::software;
    auto root = core::sys::open(prefix, O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(root);
    auto tree = sw::open_child_directory(root->get(), version);
    ASSERT_TRUE(tree && *tree);
    auto observed = sw::observe_stage_digest((*tree)->get());
    ASSERT_TRUE(observed);
    const sw::Receipt receipt{1,
                              "vesk",
                              version,
                              "vesk",
                              core::sha256_digest_text(bytes),
                              observed->digest,
                              observed->entries,
                              *sw::read_fd_identity(root->get()),
                              *sw::read_fd_identity((*tree)->get())};
    ASSERT_TRUE(sw::write_receipt_record(root->get(), *sw::validated_record_name("vesk", version), receipt));
}

// The tree of `version` holding the stand-in program, and (unless told otherwise) its
// receipt as a completed install of the pinned artifact leaves it.
inline void install_version(const std::string& prefix, const std::string& version, bool with_receipt = true) {
    const std::string bytes = read_file(software_fixture_path(version));
    make_dirs(prefix + "/" + version);
    write_file(prefix + "/" + version + "/vesk", bytes, 0755);
    ::chmod((prefix + "/" + version).c_str(), 0755);
    if (with_receipt) record_version(prefix, version, bytes);
}

// `bin` exposing `version` as a completed switch leaves it.
inline void expose_version(const std::string& prefix, const std::string& version) {
    make_dirs(prefix + "/bin");
    make_symlink(prefix + "/" + version + "/vesk", prefix + "/bin/vesk");
    write_file(prefix + "/bin/.vesk.version", version, 0600);
    write_file(prefix + "/bin/.vesk.manifest.json",
               core::software::encode_exposure_manifest(
                   {1, version, version + "/vesk",
                    core::sha256_digest_text(read_file(prefix + "/" + version + "/vesk"))}),
               0600);
}

// The prefixes the operations start from: the previous pinned release installed and
// exposed; or both pinned releases installed, the current one exposed.
inline void one_version_exposed(const std::string& prefix) {
    install_version(prefix, "1.0.49");
    expose_version(prefix, "1.0.49");
}

inline void both_versions_newer_exposed(const std::string& prefix) {
    install_version(prefix, "1.0.49");
    install_version(prefix, "1.0.52");
    expose_version(prefix, "1.0.52");
}

// Both pinned releases installed, the current one exposed, and then changed by hand as a
// repair finds it: a line appended to its program, bin/vesk replaced by a user's own
// program, and the manifest grown past what a manifest may hold (which no record of an
// exposure can describe). Its repair keeps all three (REPAIR_KEPT).
inline void both_versions_newer_damaged(const std::string& prefix) {
    both_versions_newer_exposed(prefix);
    const std::string program = prefix + "/1.0.52/vesk";
    write_file(program, read_file(program) + "# changed by hand\n", 0755);
    ::unlink((prefix + "/bin/vesk").c_str());
    write_file(prefix + "/bin/vesk", "#!/bin/sh\necho my own vesk\n", 0755);
    const std::string manifest = prefix + "/bin/.vesk.manifest.json";
    write_file(manifest, read_file(manifest) + std::string(16384, '\n'), 0600);
}
inline const std::vector<std::string> REPAIR_KEPT = {"1.0.52", "bin/vesk", "bin/.vesk.manifest.json"};

// Every entry of the prefix (as snapshot_tree gives it) but those of its metadata
// directory, whose database pages differ from run to run.
inline std::map<std::string, std::string> prefix_files(const std::string& prefix) {
    if (!exists(prefix)) return {};
    std::map<std::string, std::string> tree = snapshot_tree(prefix);
    std::erase_if(tree, [](const auto& e) {
        return e.first == PREFIX_METADATA_DIR || e.first.starts_with(PREFIX_METADATA_DIR + "/");
    });
    return tree;
}

// A name a repair kept, its token (which differs from run to run) written as "*":
// ".kept-vesk-*-1.0.52", ".kept-vesk-*-bin-vesk"; any other name as it is.
inline std::string without_kept_token(const std::string& name) {
    const std::string start = ".kept-vesk-";
    if (!name.starts_with(start)) return name;
    std::size_t at = start.size();
    for (int group = 0; group < 3; ++group) {
        const std::size_t digits = name.find_first_not_of("0123456789", at);
        if (digits == at || digits == std::string::npos || name[digits] != '-') return name;
        at = digits + 1;
    }
    return start + "*-" + name.substr(at);
}

// The entries of a prefix (as prefix_files gives them) with each kept name's token as "*".
inline std::map<std::string, std::string> without_kept_tokens(const std::map<std::string, std::string>& files) {
    std::map<std::string, std::string> out;
    for (const auto& [path, entry] : files) {
        const std::size_t slash = path.find('/');
        const std::string top = path.substr(0, slash);
        out.emplace(without_kept_token(top) + (slash == std::string::npos ? "" : path.substr(slash)), entry);
    }
    return out;
}

// What a repair keeps of each of `paths` (a version tree or a name of bin, below the
// prefix) as `before` holds them: the same entries below the kept name, its token as "*".
inline std::map<std::string, std::string> kept_entries(const std::map<std::string, std::string>& before,
                                                       const std::vector<std::string>& paths) {
    std::map<std::string, std::string> out;
    for (const std::string& path : paths) {
        const std::string kept = path.starts_with("bin/") ? ".kept-vesk-*-bin-" + path.substr(4) : ".kept-vesk-*-" + path;
        for (const auto& [at, entry] : before) {
            if (at == path || at.starts_with(path + "/")) out.emplace(kept + at.substr(path.size()), entry);
        }
    }
    return out;
}

// Whether `files` holds each of `entries` exactly.
inline ::testing::AssertionResult holds_entries(const std::map<std::string, std::string>& files,
                                               const std::map<std::string, std::string>& entries) {
    for (const auto& [path, entry] : entries) {
        auto found = files.find(path);
        if (found == files.end()) return ::testing::AssertionFailure() << "no " << path;
        if (found->second != entry) return ::testing::AssertionFailure() << path << " holds " << found->second;
    }
    return ::testing::AssertionSuccess();
}

// The names directly below `dir`, sorted; none when it is absent.
inline std::vector<std::string> names_below(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

// The prefix's records store passes SQLite's own integrity check and records no work in
// progress: no active operation and no record but receipts.
inline ::testing::AssertionResult store_settled(const std::string& prefix) {
    auto root = core::sys::open(prefix, O_RDONLY | O_DIRECTORY);
    if (!root) return ::testing::AssertionFailure() << "cannot open " << prefix;
    auto opened = core::software::open_software_records(root->get(), false);
    if (!opened) return ::testing::AssertionFailure() << opened.error().display();
    if (!*opened) return ::testing::AssertionFailure() << "no records store under " << prefix;
    core::records::HeldConnection& store = **opened;
    auto integrity = core::records::query_texts(store.db(), "PRAGMA integrity_check");
    if (!integrity) return ::testing::AssertionFailure() << integrity.error().text();
    if (*integrity != std::vector<std::string>{"ok"}) {
        return ::testing::AssertionFailure() << "integrity_check: " << (integrity->empty() ? "" : integrity->front());
    }
    auto busy = core::software::software_store_busy(store);
    if (!busy) return ::testing::AssertionFailure() << busy.error().display();
    if (*busy) return ::testing::AssertionFailure() << "the store still records an operation in progress";
    return ::testing::AssertionSuccess();
}

// launch of the prefix's command with no words of its own.
inline RunResult launch_prefix(const std::string& prefix, RunOptions options = {}) {
    return run_program({"launch", "--target", "/h", "--prefix", prefix, "--json", "--"}, options);
}

// The first line launch printed: the stand-in program's "vesk <version>".
inline std::string first_line(const RunResult& run) { return run.out.substr(0, run.out.find('\n')); }

}  // namespace vss::testing
