#include "support/scratch_accounts.hpp"

#include <grp.h>
#include <pwd.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/reachable_copy.hpp"
#include "support/run_program.hpp"

namespace vss::testing {

namespace {

// Where the account tools live on this machine.
std::string tool(const std::string& name) {
    for (const char* dir : {"/usr/sbin/", "/sbin/"}) {
        const std::string path = dir + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return "/usr/sbin/" + name;
}

bool run_tool(const std::string& name, const std::vector<std::string>& words) {
    RunOptions options;
    options.program = tool(name);
    return run_program(words, options).status == 0;
}

// A number no account and no group has, from the top of the system range down, as the
// account tools choose one.
std::optional<unsigned> free_id() {
    for (unsigned id = 999; id >= 100; --id) {
        if (::getpwuid(id) == nullptr && ::getgrgid(id) == nullptr) return id;
    }
    return std::nullopt;
}

}  // namespace

std::optional<ScratchAccount> scratch_account(std::string_view name) {
    const std::string account = "vss-test-" + std::string(name);
    const std::vector<std::string> plain = {"--system", "--no-create-home", "--home-dir", "/nonexistent", "--shell",
                                            "/usr/sbin/nologin"};
    // Made in two steps (its group, then the account of the same number); another process
    // may be making it meanwhile, so each step is followed by a new look, and a step that
    // fails (the name taken by that process, the account files locked) is taken again.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (const passwd* found = ::getpwnam(account.c_str())) return ScratchAccount{found->pw_uid, found->pw_gid};
        if (::geteuid() != 0) return std::nullopt;
        bool made = false;
        if (const group* own = ::getgrnam(account.c_str())) {
            const std::string id = std::to_string(own->gr_gid);
            std::vector<std::string> words = plain;
            if (::getpwuid(own->gr_gid) == nullptr) words.insert(words.end(), {"--uid", id});
            words.insert(words.end(), {"--gid", id, account});
            made = run_tool("useradd", words);
        } else if (const std::optional<unsigned> id = free_id()) {
            made = run_tool("groupadd", {"--system", "--gid", std::to_string(*id), account});
        }
        if (!made) {
            const struct timespec moment{0, 20'000'000};
            ::nanosleep(&moment, nullptr);
        }
    }
    return std::nullopt;
}

std::string other_account_refusal() {
    static const std::string refusal = []() -> std::string {
        if (::geteuid() != 0) return "not root: this test switches to another account";
        const std::optional<ScratchAccount> alice = scratch_account("alice");
        if (!alice) return "no scratch account could be made here";
        return reachable_refusal(alice->uid, alice->gid);
    }();
    return refusal;
}

std::optional<std::pair<unsigned, unsigned>> other_account() {
    if (!other_account_refusal().empty()) return std::nullopt;
    const std::optional<ScratchAccount> alice = scratch_account("alice");
    return std::make_pair(alice->uid, alice->gid);
}

}  // namespace vss::testing
