// A writing request on a file system with no inode left: refused at the first name it could
// not make, naming that path and the system's reason, whichever of its records' files that
// is; once there is room again, the same request finishes. Run on a small tmpfs, filled up
// for each case and then given back one inode more, so that every name the request makes
// is in turn the one that finds no room.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/forward/forward_error.hpp"
#include "e2e/forward_fixture.hpp"
#include "e2e/protocol_fixture.hpp"
#include "e2e/software_world.hpp"
#include "support/files.hpp"
#include "support/ramfs_mount.hpp"

namespace vss::testing::full_file_system_test {
namespace {

using core::json::Value;

// Small enough to fill at once; roomy enough in bytes that only inodes run out.
constexpr const char* TMPFS_LIMITS = "nr_inodes=96,size=16m";

// Files made in `dir` until the file system has no inode left; free() gives some back.
class Filler {
public:
    explicit Filler(const std::string& dir) {
        for (int i = 0;; ++i) {
            const std::string name = dir + "/fill-" + std::to_string(i);
            const int fd = ::open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
            if (fd < 0) {
                EXPECT_EQ(errno, ENOSPC) << name;
                break;
            }
            ::close(fd);
            names_.push_back(name);
        }
    }
    void free(std::size_t count) {
        for (; count > 0 && !names_.empty(); --count) {
            ::unlink(names_.back().c_str());
            names_.pop_back();
        }
    }
    void free_all() { free(names_.size()); }

private:
    std::vector<std::string> names_;
};

// What each refusal of a run on the full file system is: a name it could not make.
const std::regex NO_ROOM(R"(cannot (create|open|open lock file) (/[^:]+): No space left on device \(os error 28\))");

// A request to run on the full file system, and what is checked once it finished.
struct Request {
    std::function<RunResult()> run;
    std::function<void(const RunResult&)> finished;
};

// The refusals of a request, run with 0, 1, 2 ... inodes free until it finishes. Each
// round mounts a new tmpfs at mount_point(), has `arrange` make the request there, fills
// the file system and gives back that many inodes; each refusal must name a path below the
// mount and the lack of room, and the same request must then finish once room is made.
// None where the tmpfs cannot be mounted (`why` then says why).
std::optional<std::vector<std::string>> refusals_until_it_finishes(
    const std::function<std::string()>& mount_point, const std::function<Request(const std::string&)>& arrange,
    std::string& why) {
    std::vector<std::string> details;
    for (std::size_t free = 0; free < 64; ++free) {
        SCOPED_TRACE(std::to_string(free) + " inodes free");
        TmpfsMount mount(TMPFS_LIMITS, mount_point());
        if (!mount.mounted()) {
            why = mount.refusal();
            return std::nullopt;
        }
        const Request request = arrange(mount.path());
        make_dirs(mount.join(".fill"));
        Filler filler(mount.join(".fill"));
        filler.free(free);
        RunResult first = request.run();
        const Value answer = answer_of(first);
        if (text_member(answer, "state") != "refused") {
            request.finished(first);
            return details;
        }
        const std::string detail = text_member(answer, "detail");
        std::smatch parts;
        EXPECT_TRUE(std::regex_match(detail, parts, NO_ROOM)) << first.out << first.err;
        if (!parts.empty()) {
            EXPECT_TRUE(parts[2].str().starts_with(mount.path() + "/")) << detail;
        }
        details.push_back(detail);
        filler.free_all();
        request.finished(request.run());
    }
    ADD_FAILURE() << "the request never finished";
    return details;
}

// Whether a refusal names the records' lock file in the store's directory `store`.
bool names_the_records_lock(const std::vector<std::string>& details, const std::string& store) {
    return std::any_of(details.begin(), details.end(), [&](const std::string& detail) {
        return detail.starts_with("cannot create ") &&
               detail.ends_with(store + "/records.lock: No space left on device (os error 28)");
    });
}

TEST(FullFileSystem, ASoftwareInstallIntoANewPrefixNamesWhatFoundNoRoomAndFinishesOnceThereIsRoom) {
    SoftwareWorld world;
    const std::string at = world.dir.join("full");
    make_dirs(at);
    std::string why;
    const auto details = refusals_until_it_finishes(
        [&] { return at; },
        [&](const std::string& mounted) {
            make_dirs(mounted + "/opt");
            world.prefix = mounted + "/opt/vesk";
            const std::vector<std::string> words = world.apply_words_of(world.fresh_plan(), world.with_artifact());
            return Request{[&world, words] { return run_program(words, world.options); },
                           [&world](const RunResult& r) {
                               EXPECT_EQ(text_member(answer_of(r), "state"), "verified") << r.out << r.err;
                               EXPECT_EQ(run_fixture({"software", "--prefix", world.prefix}).out,
                                         "vesk under " + world.prefix + ":\n\n  * 1.0.52\n\n  " + world.prefix +
                                             "/bin/vesk runs 1.0.52\n");
                           }};
        },
        why);
    if (!details) GTEST_SKIP() << why;
    EXPECT_TRUE(names_the_records_lock(*details, "/.quarn-software"));
}

// The forward road's store is made through the same records layer, by an install and by
// its --prepare alike.
TEST(FullFileSystem, AForwardInstallOrItsPreparationNamesWhatFoundNoRoomAndFinishesOnceThereIsRoom) {
    for (const bool prepare : {false, true}) {
        SCOPED_TRACE(prepare ? "--prepare" : "install");
        // A target of its own each round, the tmpfs mounted over it.
        std::unique_ptr<ForwardTarget> target;
        std::string why;
        const auto details = refusals_until_it_finishes(
            [&] {
                target = std::make_unique<ForwardTarget>();
                return target->t;
            },
            [&](const std::string&) {
                ForwardTarget* f = target.get();
                f->write_user_files();
                const ApprovedPlan plan = f->plan_forward("install", f->install_recipe());
                const std::vector<std::string> extra =
                    prepare ? std::vector<std::string>{"--prepare"} : std::vector<std::string>{};
                return Request{[f, plan, extra] { return f->apply(plan, extra); },
                               [f, prepare](const RunResult& r) {
                                   EXPECT_EQ(text_member(answer_of(r), "state"), prepare ? "prepared" : "verified")
                                       << r.out << r.err;
                                   if (!prepare) {
                                       EXPECT_EQ(read_file(f->t + "/config.toml"), installed_toml("run"));
                                   }
                               }};
            },
            why);
        if (!details) GTEST_SKIP() << why;
        EXPECT_TRUE(names_the_records_lock(*details, "/.vesk-setup-system/forward"));
    }
}

// Bytes rather than inodes: one file takes the room a tmpfs has, and gives back `blocks`
// pages of it at a time, so that each write the request makes is in turn the one that
// finds no room.
class ByteFiller {
public:
    explicit ByteFiller(const std::string& dir) : name_(dir + "/fill") {
        fd_ = ::open(name_.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
        EXPECT_GE(fd_, 0) << name_;
        const std::string page(4096, 'f');
        while (fd_ >= 0) {
            const ssize_t wrote = ::write(fd_, page.data(), page.size());
            if (wrote <= 0) {
                EXPECT_EQ(errno, ENOSPC) << name_;
                break;
            }
            size_ += static_cast<std::size_t>(wrote);
        }
    }
    ~ByteFiller() {
        if (fd_ >= 0) ::close(fd_);
    }
    ByteFiller(const ByteFiller&) = delete;
    ByteFiller& operator=(const ByteFiller&) = delete;
    void free(std::size_t pages) {
        size_ -= std::min(size_, pages * 4096);
        EXPECT_EQ(::ftruncate(fd_, static_cast<off_t>(size_)), 0);
    }
    void free_all() { free(size_ / 4096 + 1); }

private:
    std::string name_;
    int fd_ = -1;
    std::size_t size_ = 0;
};

// A forward install, its --prepare and the apply of what it prepared, on a file system
// whose bytes run out at each of its writes in turn (the store's file and its journal
// among them): each refusal names what could not be written and the lack of room, never a
// change of the request or the target; once there is room the same request goes through.
TEST(FullFileSystem, AForwardStoreWithNoRoomIsNamedAndNeverTakenForAChange) {
    for (const std::string way : {"install", "prepare", "apply prepared"}) {
        SCOPED_TRACE(way);
        bool store_named = false;
        bool finished = false;
        for (std::size_t free = 0; free < 48 && !finished; ++free) {
            SCOPED_TRACE(std::to_string(free) + " pages free");
            ForwardTarget target;
            TmpfsMount mount("size=1m,nr_inodes=4096", target.t);
            if (!mount.mounted()) GTEST_SKIP() << mount.refusal();
            target.write_user_files();
            const ApprovedPlan plan = target.plan_forward("install", target.install_recipe());
            std::vector<std::string> extra;
            if (way == "prepare") extra = {"--prepare"};
            if (way == "apply prepared") {
                RunResult prepared = target.apply(plan, {"--prepare"});
                ASSERT_EQ(text_member(answer_of(prepared), "state"), "prepared") << prepared.out << prepared.err;
            }
            make_dirs(mount.join(".fill"));
            ByteFiller filler(mount.join(".fill"));
            filler.free(free);
            const RunResult first = target.apply(plan, extra);
            const Value answer = answer_of(first);
            if (text_member(answer, "state") == "refused") {
                const std::string detail = text_member(answer, "detail");
                EXPECT_NE(detail, std::string(core::forward::FORWARD_CHANGED_MESSAGE)) << first.out;
                EXPECT_NE(detail.find(": No space left on device (os error 28)"), std::string::npos) << first.out;
                store_named = store_named || detail.find("/.vesk-setup-system/forward/records.sqlite3") != std::string::npos;
            } else {
                finished = true;
            }
            filler.free_all();
            const RunResult again = finished ? first : target.apply(plan, extra);
            EXPECT_EQ(text_member(answer_of(again), "state"), way == "prepare" ? "prepared" : "verified")
                << again.out << again.err;
        }
        EXPECT_TRUE(finished) << "the request never finished";
        EXPECT_TRUE(store_named) << "no refusal named the forward store";
    }
}

}  // namespace
}  // namespace vss::testing::full_file_system_test
