#pragma once
// Accounts of this machine for the tests that run the program as an account other than
// root: made by the tests where they do not exist yet, and never an account a person or a
// service of the machine uses (no fixed number, which may be one).

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vss::testing {

struct ScratchAccount {
    unsigned uid = 0;
    unsigned gid = 0;  // its own group, of the same number where it was made here
};

// The account "vss-test-<name>": looked up, and made (as root, with a group of its own
// and no home) where it does not exist yet; none where it neither exists nor can be made
// (not root). Safe when several processes, of this test run or another, ask for it at
// the same moment: each makes it or finds the one another made.
std::optional<ScratchAccount> scratch_account(std::string_view name);

// An account other than this process's that a test can run the program as: "vss-test-alice"
// with its own group, made when first asked for, where this process can switch to it (as
// root) and it can reach the built program (support/reachable_copy.hpp); none where not,
// and other_account_refusal() says why.
std::optional<std::pair<unsigned, unsigned>> other_account();
std::string other_account_refusal();

}  // namespace vss::testing
