// launch as a consumer program runs it: the exact installed program replaces the
// provider's process with the caller's words and the harness environment, or the launch
// is refused with nothing started.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "core/digest/sha256.hpp"
#include "core/software/exposure_manifest.hpp"
#include "e2e/protocol_fixture.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing::launch_test {
namespace {

// A prefix laid out as an installation leaves it: the stand-in program as the version's
// executable, bin/vesk a link to it, the version file and the manifest beside it.
struct InstalledPrefix {
    std::string prefix;
    std::string executable;
    std::string command;
    std::string manifest;
    // Digest of the fixture's bytes as first installed. It is not updated when a case alters the
    // executable, so it remains the recorded value that a refusal quotes.
    std::string digest;

    // The digest has to be computed before write_manifest is called with it. The executable and
    // the command are one file seen through a link, so a change of the executable's bytes or mode
    // shows through bin/vesk as well.
    explicit InstalledPrefix(const std::string& path)
        : prefix(path),
          executable(path + "/1.0.52/vesk"),
          command(path + "/bin/vesk"),
          manifest(path + "/bin/.vesk.manifest.json") {
        const std::string bytes = read_file(software_fixture_path("1.0.52"));
        digest = core::sha256_digest_text(bytes);
        write_file(executable, bytes, 0755);
        make_symlink(executable, command);
        write_file(prefix + "/bin/.vesk.version", "1.0.52", 0600);
        write_manifest({1, "1.0.52", "1.0.52/vesk", digest});
    }

    // Replaces the whole manifest through the product's own encoder, so a case can make one field
    // wrong while the document itself stays well formed.
    void write_manifest(const core::software::ExposureManifest& m) const {
        write_file(manifest, core::software::encode_exposure_manifest(m), 0600);
    }
};

// The words after "--" are meant for the launched program. With `forwarded` empty the line simply
// ends at "--", which is how the plain launches below are made.
std::vector<std::string> launch_words(const std::string& target, const std::string& prefix,
                                      const std::vector<std::string>& forwarded = {}) {
    std::vector<std::string> words = {"launch", "--target", target, "--prefix", prefix, "--json", "--"};
    words.insert(words.end(), forwarded.begin(), forwarded.end());
    return words;
}

TEST(Launch, StartsTheInstalledProgramWithTheWordsAndTheHarnessEnvironment) {
    TempDir dir;
    InstalledPrefix installed(dir.join("prefix"));
    // Taken before the launch and compared after it, to show that a launch changes nothing in the
    // prefix or beside it.
    const auto before = snapshot_tree(dir.path());
    RunOptions options;
    // An inherited switch is replaced; HOME is left as it is.
    options.env = {{"VESK_DISABLE_AUTOUPDATER", "0"}, {"HOME", "/caller/home"}, {"VESK_HOME", "/inherited"}};
    RunResult r = run_program(
        launch_words("/not/yet/a/home", installed.prefix, {"--help", "two words", "", "--exit=7"}), options);
    EXPECT_EQ(r.out,
              "vesk 1.0.52\narg --help\narg two words\narg \narg --exit=7\nVESK_HOME=/not/yet/a/home\n"
              "VESK_DISABLE_AUTOUPDATER=1\nHOME=/caller/home\n");
    EXPECT_EQ(r.err, "");
    // The status is the one asked for with --exit=7, so the caller sees the program's own ending
    // and not one made by the provider.
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(snapshot_tree(dir.path()), before);

    // An exposed regular file with the recorded bytes passes too.
    ASSERT_EQ(::unlink(installed.command.c_str()), 0);
    write_file(installed.command, read_file(installed.executable), 0755);
    EXPECT_EQ(run_program(launch_words("/h", installed.prefix)).status, 0);
}

// Each case spoils a good prefix in one way and gives the exact detail expected. The changes are
// void lambdas because ASSERT_* needs a function returning void; when one fails it leaves only
// that lambda, and the loop still goes on to the launch.
TEST(Launch, RefusalsStartNothing) {
    const std::string unresolved = "; the installed chain is unresolved. Nothing has been started.";
    struct Case {
        const char* name;
        std::function<void(const InstalledPrefix& p)> change;
        std::string detail;  // "{p}" stands for the prefix, "{d}" for the recorded digest
    } cases[] = {
        {"no exposed command", [](const InstalledPrefix& p) { ASSERT_EQ(::unlink(p.command.c_str()), 0); },
         "vesk is not installed under {p}: No such file or directory (os error 2); run software_install first"},
        {"the exposed command is a directory",
         [](const InstalledPrefix& p) {
             ASSERT_EQ(::unlink(p.command.c_str()), 0);
             make_dirs(p.command);
         },
         "{p}/bin/vesk is not a regular file"},
        {"no execute bit", [](const InstalledPrefix& p) { ASSERT_EQ(::chmod(p.executable.c_str(), 0644), 0); },
         "{p}/bin/vesk exists but this host cannot execute it"},
        {"manifest missing", [](const InstalledPrefix& p) { ASSERT_EQ(::unlink(p.manifest.c_str()), 0); },
         "{p}/bin/.vesk.manifest.json is missing" + unresolved},
        {"manifest empty", [](const InstalledPrefix& p) { write_file(p.manifest, "", 0600); },
         "{p}/bin/.vesk.manifest.json is not a usable launch receipt" + unresolved},
        {"manifest of 16385 bytes", [](const InstalledPrefix& p) { write_file(p.manifest, std::string(16385, ' '), 0600); },
         "{p}/bin/.vesk.manifest.json exists and could not be read" + unresolved},
        {"manifest with a second link",
         [](const InstalledPrefix& p) { ASSERT_EQ(::link(p.manifest.c_str(), (p.prefix + "/bin/other").c_str()), 0); },
         "{p}/bin/.vesk.manifest.json exists and could not be read" + unresolved},
        {"manifest a FIFO",
         [](const InstalledPrefix& p) {
             // The manifest's name has to be free first, as mkfifo fails on a path that exists.
             ASSERT_EQ(::unlink(p.manifest.c_str()), 0);
             ASSERT_EQ(::mkfifo(p.manifest.c_str(), 0600), 0);
         },
         "{p}/bin/.vesk.manifest.json exists and could not be read" + unresolved},
        {"schema 2", [](const InstalledPrefix& p) { p.write_manifest({2, "1.0.52", "1.0.52/vesk", p.digest}); },
         "{p}/bin/.vesk.manifest.json names schema 2, which this build does not verify" + unresolved},
        {"an absolute executable", [](const InstalledPrefix& p) { p.write_manifest({1, "1.0.52", "/bin/sh", p.digest}); },
         "{p}/bin/.vesk.manifest.json is not a usable launch receipt" + unresolved},
        {"an executable climbing out",
         [](const InstalledPrefix& p) { p.write_manifest({1, "1.0.52", "1.0.52/../../x", p.digest}); },
         "{p}/bin/.vesk.manifest.json is not a usable launch receipt" + unresolved},
        {"an executable outside its version",
         [](const InstalledPrefix& p) { p.write_manifest({1, "1.0.52", "1.0.49/vesk", p.digest}); },
         "{p}/bin/.vesk.manifest.json is not a usable launch receipt" + unresolved},
        {"the named executable is gone",
         [](const InstalledPrefix& p) {
             write_file(p.prefix + "/1.0.52/other", "x", 0755);
             // The digest is still the right one and the path lies inside the version's directory,
             // so what is left to refuse is the missing file.
             p.write_manifest({1, "1.0.52", "1.0.52/absent", p.digest});
         },
         "{p}/bin/.vesk.manifest.json names 1.0.52/absent and it could not be read: No such file or directory (os "
         "error 2)"},
        {"one byte appended",
         [](const InstalledPrefix& p) { write_file(p.executable, read_file(p.executable) + "\n", 0755); },
         "1.0.52/vesk is not the 1.0.52 this provider installed: recorded {d}, found {n}. Nothing has been started. "
         "software_install of 1.0.52 puts the pinned bytes back."},
        {"the link re-pointed at identical bytes",
         [](const InstalledPrefix& p) {
             // The copy has the recorded bytes and is executable, so a check of content alone
             // would accept it; the refusal has to come from where the link points.
             write_file(p.prefix + "/copy", read_file(p.executable), 0755);
             ASSERT_EQ(::unlink(p.command.c_str()), 0);
             make_symlink(p.prefix + "/copy", p.command);
         },
         "{p}/bin/vesk no longer names {p}/1.0.52/vesk; nothing has been started"},
        {"an exposed file with other bytes",
         [](const InstalledPrefix& p) {
             ASSERT_EQ(::unlink(p.command.c_str()), 0);
             // Mode 0755 gets this file past the refusal for a missing execute bit, which leaves
             // its bytes as the reason. Unlike the regular file accepted in the test above, it
             // does not hold the recorded content.
             write_file(p.command, "#!/bin/sh\necho other\n", 0755);
         },
         "{p}/bin/vesk is not the payload recorded at {p}/1.0.52/vesk; nothing has been started"},
    };
    for (const Case& c : cases) {
        // A new directory and prefix for each case, so that one case's damage cannot cause the
        // refusal expected of the next.
        TempDir dir;
        InstalledPrefix installed(dir.join("prefix"));
        c.change(installed);
        // Read after the change, so for the appended byte {n} differs from {d}. Every case must
        // leave a readable file at `executable`, even one that breaks the command or the manifest,
        // because this line reads it each time.
        const std::string found = core::sha256_digest_text(read_file(installed.executable));
        std::string detail = c.detail;
        for (auto [mark, value] : {std::pair<std::string, std::string>{"{p}", installed.prefix},
                                   {"{d}", installed.digest}, {"{n}", found}}) {
            // Replaces each occurrence, as a detail may name the prefix twice: "{p}/bin/vesk no
            // longer names {p}/1.0.52/vesk". The search restarts from the beginning every time, so
            // it ends only as long as no value contains its own mark.
            for (std::size_t at; (at = detail.find(mark)) != std::string::npos;) detail.replace(at, mark.size(), value);
        }
        // Had the program started, it would have printed its own lines and ended with status 9.
        // The refusal line as the whole output, together with status 0, shows that it did not.
        RunResult r = run_program(launch_words("/h", installed.prefix, {"--exit=9"}));
        EXPECT_EQ(r.out, refusal_line("provider_unavailable", detail)) << c.name;
        EXPECT_EQ(r.status, 0) << c.name;
    }
}

// A prefix that does not exist gets the same answer as one whose bin/vesk was removed, and the
// last check shows that the refused launch did not create the directory.
TEST(Launch, AMissingPrefixHasNoExposedCommand) {
    TempDir dir;
    RunResult r = run_program(launch_words("/h", dir.join("nothing")));
    EXPECT_EQ(r.out, refusal_line("provider_unavailable", "vesk is not installed under " + dir.join("nothing") +
                                                              ": No such file or directory (os error 2); run "
                                                              "software_install first"));
    EXPECT_FALSE(exists(dir.join("nothing")));
}

}  // namespace
}  // namespace vss::testing::launch_test
