// Runs the exposure switch of a prefix as a software operation would, so that the crash
// tests can end it at any file-changing call and run it again:
//   exposure-driver snapshot PREFIX          prints the Snapshot of what bin exposes for
//                                           "vesk" (bin created when missing)
//   exposure-driver activate PREFIX VERSION SNAPSHOT_FILE
//                                           exposes PREFIX/VERSION/vesk with that predecessor
// Exit status 0 on success; otherwise the error on standard error and status 1.

#include <cstdio>
#include <iostream>
#include <string>

#include "core/software/exposure_switch.hpp"
#include "core/software/metadata_lock.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/software_records.hpp"
#include "core/software/prefix_recheck.hpp"
#include "core/sys/sys.hpp"

namespace {

using namespace vss::core;

int fail(const std::string& text) {
    std::cerr << text << "\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string verb = argc > 1 ? argv[1] : "";
    if (verb == "snapshot" && argc == 3) {
        auto snapshot = software::open_or_create_bin(argv[2], "vesk", "vesk");
        if (!snapshot) return fail(snapshot.error().display());
        std::string text;
        software::encode_snapshot(*snapshot, text);
        std::cout << text;
        return 0;
    }
    if (verb == "activate" && argc == 5) {
        const std::string prefix = argv[2];
        const std::string version = argv[3];
        auto file = sys::open(argv[4], O_RDONLY);
        if (!file) return fail(file.error().text());
        auto text = sys::read_to_end(file->get(), argv[4]);
        if (!text) return fail(text.error().text());
        auto snapshot = software::decode_snapshot(*text);
        if (!snapshot) return fail(snapshot.error());
        // As a software operation does: the prefix's writer lock, and a writable opening of
        // the store (its own record writes) before the switch, which rolls back a store
        // write an interruption left unfinished.
        auto lock = software::open_software_metadata(prefix);
        if (!lock) return fail(lock.error().display());
        {
            auto root = software::open_prefix_directory(prefix);
            if (!root) return fail(root.error().display());
            auto store = software::open_software_records_writable(root->get());
            if (!store) return fail(store.error().display());
        }
        auto done = software::activate_software(prefix + "/" + version + "/vesk", prefix + "/bin/vesk", version, "vesk",
                                                *snapshot);
        software::release_metadata_lock(std::move(lock->lock));
        if (!done) return fail(done.error().display() + " " + done.error().source.value_or(""));
        return 0;
    }
    return fail("usage: exposure-driver snapshot PREFIX | activate PREFIX VERSION SNAPSHOT_FILE");
}
