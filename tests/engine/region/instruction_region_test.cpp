/*
 * Checks the text functions that keep one marked region inside a user's instruction file. The
 * rules for finding the region and the front matter before it come first, and replacing, patching,
 * detaching and merging are then checked as text in, text out. The last test reads real files,
 * where a missing file is an ordinary answer and an unusable one is an error that names the path.
 */
#include "engine/region/instruction_region.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::engine::instruction_region_test {
namespace {

// Held as std::string because the cases join them to literals with +, and built from the header's
// constants so that the texts follow the markers.
const std::string B(REGION_BEGIN_MARKER);
const std::string E(REGION_END_MARKER);

TEST(InstructionRegion, FindingAndWellFormedness) {
    struct Case {
        std::string text;
        std::optional<std::string> region;
        bool well_formed;
    };
    // The region runs from the first begin marker to the first end marker after it, and takes one
    // line break, "\n" or "\r\n", when one follows directly: with "\n\nrest" after the end marker,
    // the second line feed stays outside. Finding a region and being well formed are separate
    // answers. Two begin markers still give a region although the text is ambiguous, while a text
    // with no markers gives none and is well formed.
    const Case cases[] = {
        {"plain text\n", std::nullopt, true},
        {"", std::nullopt, true},
        {"a\n" + B + "\nx\n" + E + "\nb\n", B + "\nx\n" + E + "\n", true},
        {B + "x" + E + "\r\nrest", B + "x" + E + "\r\n", true},
        {B + "x" + E + "\n\nrest", B + "x" + E + "\n", true},
        {B + "x" + E, B + "x" + E, true},
        {"see " + B + " inline " + E + " tail", B + " inline " + E, true},
        {E + "\n" + B + "\n", std::nullopt, false},
        {B + "\n" + B + "\n" + E + "\n", B + "\n" + B + "\n" + E + "\n", false},
        {B + "\n" + E + "\n" + E + "\n", B + "\n" + E + "\n", false},
        {"only " + B, std::nullopt, false},
        {"only " + E, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto region = find_instruction_region(c.text);
        // The found region is copied into an owned string so that both sides are compared as the
        // same optional type.
        EXPECT_EQ(region ? std::optional<std::string>(*region) : std::nullopt, c.region);
        EXPECT_EQ(region_is_well_formed(c.text), c.well_formed);
    }
}

TEST(InstructionRegion, FrontMatterCountsOnlyBeforeTheRegion) {
    struct Case {
        std::string text;
        std::size_t length;
    };
    // The length counts bytes and takes in the closing line and at most one blank line after it: 4
    // + 9 + 4 = 17, then 18 with one blank line and still 18 with two. With "\r\n" endings it is 5
    // + 10 + 5 + 2 = 22. A line of four dashes closes nothing, so that text runs on to the next
    // "---" line: 4 + 9 + 5 + 4 = 22. Without a region after it the length is 0.
    const Case cases[] = {
        {"---\ntitle: x\n---\n" + B + E, 17},
        {"---\ntitle: x\n---\n\n" + B + E, 18},
        {"---\r\ntitle: x\r\n---\r\n\r\n" + B + E, 22},
        {"---\ntitle: x\n---\n\n\n" + B + E, 18},
        {"---\n---\n" + B + E, 8},
        {"---\ntitle: x\n---\nno markers\n", 0},
        {"---\ntitle: x\n----\n" + B + E + "\n---\n", 0},
        {"---\ntitle: x\n----\n---\nmore " + B + E, 22},
        {"---\ntitle " + B + E + "\n---", 0},
        {"--- \ntitle\n---\n" + B + E, 0},
        {"text\n---\nx\n---\n" + B + E, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(front_matter_len(c.text), c.length);
    }
}

TEST(InstructionRegion, ReplaceOrAppend) {
    const std::string region = B + "\nnew\n" + E + "\n";
    EXPECT_EQ(replace_or_append_region("top\n" + B + "\nold\n" + E + "\nbottom\n", region),
              "top\n" + region + "bottom\n");
    // A line feed is put in only when the text is not empty and does not already end in one, so an
    // empty text becomes the region alone.
    EXPECT_EQ(replace_or_append_region("no newline", region), "no newline\n" + region);
    EXPECT_EQ(replace_or_append_region("newline\n", region), "newline\n" + region);
    EXPECT_EQ(replace_or_append_region("", region), region);
}

TEST(InstructionRegion, PatchRoundTrips) {
    const std::string section = "ignored before\n" + B + "\nmanaged v2\n" + E + "\nignored after\n";
    const std::string region_v2 = B + "\nmanaged v2\n" + E + "\n";
    struct Case {
        std::string current;
        std::string expected;
        bool changed;
    };
    // Once the user has text, only the marked part of the section is taken, and its "ignored"
    // lines are dropped. A region equal to the new one leaves the text alone and reports no
    // change.
    const Case cases[] = {
        // A missing file becomes the whole section, bytes outside the markers included.
        {"", section, true},
        {"user text\n", "user text\n" + region_v2, true},
        {"user\n" + B + "\nmanaged v1\n" + E + "\ntail\n", "user\n" + region_v2 + "tail\n", true},
        {"user\n" + region_v2 + "tail\n", "user\n" + region_v2 + "tail\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.current);
        PatchedText patched = patch_region_text(c.current, section);
        EXPECT_EQ(patched.text, c.expected);
        EXPECT_EQ(patched.changed, c.changed);
        // Patching the result again with the same section changes nothing.
        EXPECT_FALSE(patch_region_text(patched.text, section).changed);
        // Detaching it gives back the user's own text.
        auto detached = locate_instruction_region(patched.text);
        ASSERT_TRUE(detached);
        EXPECT_EQ(find_instruction_region(*detached), std::nullopt);
    }
    // A section without markers replaces the region whole.
    EXPECT_EQ(patch_region_text("a\n" + B + E + "\n", "plain").text, "a\nplain");
}

TEST(InstructionRegion, DetachAndLocate) {
    const std::string fm = "---\nname: x\n---\n";
    const std::string region = B + "\nmanaged\n" + E + "\n";
    const std::string text = fm + "user before\n" + region + "user after\n";
    // The two calls split the text between them: detach_region_text gives the managed part, front
    // matter and region, and locate_instruction_region gives what is left. Both give nothing when
    // there is no region.
    EXPECT_EQ(detach_region_text(text), fm + region);
    EXPECT_EQ(locate_instruction_region(text), "user before\nuser after\n");
    EXPECT_EQ(detach_region_text("no region\n"), std::nullopt);
    EXPECT_EQ(locate_instruction_region("no region\n"), std::nullopt);
    // Front matter without a region after it is the user's text.
    EXPECT_EQ(locate_instruction_region("---\nx\n---\n"), std::nullopt);
    // Patch then detach gives back exactly what was there before the region arrived.
    const std::string user = "# Notes\nkeep me\n";
    PatchedText patched = patch_region_text(user, region);
    EXPECT_EQ(locate_instruction_region(patched.text), user);
}

TEST(InstructionRegion, MergeCarriesTheCurrentRegionIntoTheSetupsText) {
    const std::string mine = B + "\nconsumer\n" + E + "\n";
    const std::string theirs = B + "\nsetup\n" + E + "\n";
    const std::string fm = "---\nname: x\n---\n";
    struct Case {
        std::string current;
        std::string desired;
        std::string expected;
    };
    // The result is the desired text with the current file's region in place of its own, or
    // appended when it has none; the user's text around the current region is not carried over.
    // The current front matter comes along only when the desired text has none. A current file
    // without a region leaves the desired text as it is, its own region included.
    const Case cases[] = {
        {"", "setup text\n", "setup text\n"},
        {"no region\n", "setup " + theirs, "setup " + theirs},
        {"user\n" + mine, "setup\n" + theirs + "end\n", "setup\n" + mine + "end\n"},
        {"user\n" + mine, "setup\n" + mine, "setup\n" + mine},
        {"user\n" + mine, "setup only", "setup only\n" + mine},
        {fm + "user\n" + mine, "setup\n", fm + "setup\n" + mine},
        {fm + "user\n" + mine, "---\nother: y\n---\nsetup\n", "---\nother: y\n---\nsetup\n" + mine},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.current + " | " + c.desired);
        EXPECT_EQ(merge_instruction_region(c.current, c.desired), c.expected);
    }
}

TEST(InstructionRegion, ReadingTheSurface) {
    testing::TempDir dir;
    const std::string path = dir.join("AGENTS.md");
    auto absent = read_instruction_surface(path);
    // A missing file is a success with `present` false, which is what tells it from an empty file,
    // whose text is the same.
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->present);
    EXPECT_EQ(absent->text, "");

    testing::write_file(path, "text\n" + B + E);
    auto present = read_instruction_surface(path);
    ASSERT_TRUE(present);
    EXPECT_TRUE(present->present);
    EXPECT_EQ(present->text, "text\n" + B + E);

    struct Case {
        std::string content;
        std::string detail;
    };
    // The space after \xff ends the escape; without it the "b" of "byte" would be read as one more
    // hex digit. The byte 0xff cannot occur in UTF-8.
    const Case cases[] = {
        {E + B, "instruction surface " + path + " has ambiguous markers"},
        {"bad \xff byte", "cannot read instruction surface " + path + ": stream did not contain valid UTF-8"},
    };
    for (const Case& c : cases) {
        testing::write_file(path, c.content);
        auto r = read_instruction_surface(path);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), core::ProviderErrorCode::provider_unavailable);
        EXPECT_EQ(r.error().detail(), c.detail);
    }
    // A pipe is refused at once rather than waited on.
    const std::string pipe = dir.join("pipe");
    // Nothing here opens the pipe for writing, so a plain blocking open for reading would hang the
    // test instead of failing it.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    auto r = read_instruction_surface(pipe);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), "cannot read instruction surface " + pipe + ": not a regular file");
}

}  // namespace
}  // namespace vss::engine::instruction_region_test
