// A prefix shared with other programs (~/.local with lib/ and share/): only a name of a
// version's form can be a version tree, so the other entries are left alone and not named,
// and a rollback to one of them is refused as no version this build knows. Run through the
// program that pins the stand-in harness.

#include <gtest/gtest.h>

#include <string>

#include "e2e/protocol_fixture.hpp"
#include "e2e/software_prefix.hpp"
#include "e2e/software_world.hpp"
#include "support/files.hpp"

namespace vss::testing::software_shared_prefix_test {
namespace {

TEST(SoftwareSharedPrefix, OtherProgramsEntriesAreNoVersionsAndNoRollbackTarget) {
    SoftwareWorld w;
    w.install("1.0.49");
    w.install("1.0.52");
    make_dirs(w.prefix + "/lib/python3");
    make_dirs(w.prefix + "/share/man");
    write_file(w.prefix + "/share/man/page.1", "a page of another program");
    const std::string listing = "vesk under " + w.prefix + ":\n\n    1.0.49\n  * 1.0.52\n\n  " + w.prefix +
                                "/bin/vesk runs 1.0.52\n\n  Change it with:  rollback --to <version> --prefix " +
                                w.prefix + "\n";
    EXPECT_EQ(run_program({"software", "--prefix", w.prefix}, w.options).out, listing);

    const RunResult refused = run_program({"rollback", "--to", "lib", "--prefix", w.prefix}, w.options);
    EXPECT_EQ(refused.err, "vesk-setup-system: provider_unavailable: lib is not a version this build knows; " + w.prefix +
                               " holds 1.0.49, 1.0.52\n");
    EXPECT_NE(refused.status, 0);
    // The rest of the prefix goes on as before, and the other programs' entries stay.
    const RunResult back = run_program({"rollback", "--to", "1.0.49", "--prefix", w.prefix}, w.options);
    EXPECT_TRUE(back.out.starts_with(w.prefix + "/bin/vesk now runs 1.0.49.\n")) << back.out << back.err;
    const RunResult removed = w.apply(w.fresh_plan("software_remove", {"--software-version", "1.0.52"}), {});
    EXPECT_EQ(text_member(answer_of(removed), "state"), "verified") << removed.out;
    EXPECT_EQ(read_file(w.prefix + "/share/man/page.1"), "a page of another program");
    EXPECT_TRUE(exists(w.prefix + "/lib/python3"));
}

}  // namespace
}  // namespace vss::testing::software_shared_prefix_test
