/*
 * Checks that unicode_lower maps UTF-8 text by full Unicode lower-casing, where a result may
 * depend on a letter's place or grow longer.
 */
#include "core/text/lower_case.hpp"

#include <gtest/gtest.h>

namespace vss::core::lower_case_test {
namespace {

TEST(UnicodeLower, FullMappingsWithTheFinalSigmaRule) {
    EXPECT_EQ(unicode_lower("README.MD"), "readme.md");
    EXPECT_EQ(unicode_lower("STRASSE stra\u00dfe"), "strasse stra\u00dfe");     // lower-casing, not folding
    EXPECT_EQ(unicode_lower("\u039f\u0394\u039f\u03a3"), "\u03bf\u03b4\u03bf\u03c2");  // final sigma
    // Here the sigma starts the word, so it becomes U+03C3, not the word-end form U+03C2.
    EXPECT_EQ(unicode_lower("\u03a3\u039f"), "\u03c3\u03bf");
    EXPECT_EQ(unicode_lower("\u0130"), "i\u0307");  // one to many
    EXPECT_EQ(unicode_lower(""), "");
}

}  // namespace
}  // namespace vss::core::lower_case_test
