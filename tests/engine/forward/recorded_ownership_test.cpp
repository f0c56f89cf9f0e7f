/*
 * Checks how ownership of written files is worked out from two sources, the provider state's list
 * of written paths and the ledger of recorded keys. The tests put a ledger into a temporary
 * target, build a state in memory and pass both to load_recorded_ownership, which gives a full
 * list of records or no answer at all. A single bad path, key or ledger entry voids the whole
 * answer instead of being skipped. load_forward_ownership is tested last; it turns a missing
 * answer into a refusal with a message.
 */
#include "engine/forward/recorded_ownership.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json/writer.hpp"
#include "support/files.hpp"
#include "support/streamed_json.hpp"
#include "support/temp_dir.hpp"

namespace vss::engine::recorded_ownership_test {
namespace {

using Strings = std::vector<std::string>;

// A ledger text with one entry per path, each recording `keys`.
std::string ledger_of(const Strings& paths, const Strings& keys) {
    core::json::Value object = core::json::Value::object();
    for (const std::string& path : paths) object.insert(path, core::json::string_array(keys));
    return core::json::to_compact(object);
}

// numbered(3, "c", ".json") gives c0.json, c1.json and c2.json. The names are distinct, so the
// rule against duplicates cannot be what rejects a long list.
Strings numbered(std::size_t count, const std::string& prefix, const std::string& suffix) {
    Strings out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(prefix + std::to_string(i) + suffix);
    return out;
}

// A path of exactly `bytes` bytes made of segments of 200 bytes or fewer, ending in
// ".json" (`bytes` modulo 200 must leave room for it).
std::string long_path(std::size_t bytes) {
    std::string path;
    while (bytes - path.size() > 200) path += std::string(199, 'd') + "/";
    // For 4096 the loop adds 20 segments of 200 bytes and stops with 96 left, which become 91
    // letters and ".json". With fewer than 5 bytes left, as for 4003, the unsigned subtraction
    // would wrap around to a huge length.
    path += std::string(bytes - path.size() - 5, 'f') + ".json";
    return path;
}

// The answer's text as the status report prints it.
std::string printed(const std::optional<std::vector<OwnershipRecord>>& ownership) {
    // No answer prints as null and an answer without records as [], so the two cannot be confused
    // in the expected texts.
    return testing::streamed_text([&](core::json::CompactStream& out) { write_ownership(ownership, out); });
}

// One row of the derivation table: how the state differs from the usual one, what the ledger holds
// and what must be printed.
struct Case {
    std::string name;
    // Applied to a state of this provider for the target recording AGENTS.md and
    // settings.json; none stands for the load given by `load_kind`.
    std::function<void(core::ProviderState&)> edit;
    std::optional<std::string> ledger;  // none: no ledger file
    std::string expected;               // compact JSON of the answer
    // Last and with a default, so the rows that leave it out load a present state.
    core::ProviderStateLoad::Kind load_kind = core::ProviderStateLoad::Kind::present;
};

// A path without a ledger entry is owned whole, and its record then has no parser and no keys.
// Several expected texts begin with this one because AGENTS.md sorts first.
const std::string AGENTS_WHOLE = R"({"path":"AGENTS.md","ownership":"whole","parser_id":null,"ownership_keys":[]})";

// The expected "null" means that ownership cannot be determined, "[]" that it is known and nothing
// is owned.
TEST(RecordedOwnership, IsDerivedFromTheStateAndTheLedgerOrNotAtAll) {
    using Kind = core::ProviderStateLoad::Kind;
    // The list is captured by copy because the parameter p is gone by the time the returned
    // function is called.
    auto paths = [](Strings p) { return [p](core::ProviderState& s) { s.written_paths = p; }; };
    auto none = [](core::ProviderState&) {};
    const std::string keys_2000 = ledger_of({"settings.json"}, numbered(2000, "k", ""));
    // Exactly at the key length limit; the row with 256 bytes is its refused counterpart.
    const std::string key_255 = ledger_of({"settings.json"}, {std::string(255, 'k')});
    const std::vector<Case> cases = {
        {"no state and no ledger", none, std::nullopt, "[]", Kind::absent},
        {"no state but a ledger", none, R"({"settings.json":["a"]})", "null", Kind::absent},
        {"no state and an empty ledger", none, "{}", "[]", Kind::absent},
        {"a state of another schema", none, std::nullopt, "null", Kind::unsupported},
        {"whole paths without a ledger", none, std::nullopt,
         "[" + AGENTS_WHOLE +
             R"(,{"path":"settings.json","ownership":"whole","parser_id":null,"ownership_keys":[]}])"},
        {"a contribution with its keys sorted", none, R"({"settings.json":["theme","model"]})",
         "[" + AGENTS_WHOLE +
             R"(,{"path":"settings.json","ownership":"contribution","parser_id":"json/1","ownership_keys":["model","theme"]}])"},
        {"paths in byte order, toml and jsonc parsers", paths({"z.toml", "b/c.jsonc", "AGENTS.md"}),
         R"({"z.toml":["model"],"b/c.jsonc":["x"]})",
         "[" + AGENTS_WHOLE +
             R"(,{"path":"b/c.jsonc","ownership":"contribution","parser_id":"json/1","ownership_keys":["x"]})"
             R"(,{"path":"z.toml","ownership":"contribution","parser_id":"toml/1","ownership_keys":["model"]}])"},
        {"an upper-case extension", paths({"c.TOML"}), R"({"c.TOML":["a"]})", "null"},
        {"a .txt contribution", paths({"c.txt"}), R"({"c.txt":["a"]})", "null"},
        {"a .json5 contribution", paths({"c.json5"}), R"({"c.json5":["a"]})", "null"},
        {"a contribution without extension", paths({"settings"}), R"({"settings":["a"]})", "null"},
        {"an empty key list", none, R"({"settings.json":[]})", "null"},
        {"a key twice", none, R"({"settings.json":["a","a"]})", "null"},
        {"a key with a control character", none, R"({"settings.json":["a\u0001"]})", "null"},
        {"a key with a C1 control", none, R"({"settings.json":["a\u0085"]})", "null"},
        {"a key with DEL", none, R"({"settings.json":["a\u007f"]})", "null"},
        {"a key of 256 bytes", none, ledger_of({"settings.json"}, {std::string(256, 'k')}), "null"},
        {"a key of 255 bytes", none, key_255,
         "[" + AGENTS_WHOLE + R"(,{"path":"settings.json","ownership":"contribution","parser_id":"json/1","ownership_keys":[")" +
             std::string(255, 'k') + R"("]}])"},
        {"2001 keys", none, ledger_of({"settings.json"}, numbered(2001, "k", "")), "null"},
        {"a ledger path the state does not list", none, R"({"other.json":["a"]})", "null"},
        {"a ledger path twice", none, R"({"settings.json":["a"],"settings.json":["b"]})", "null"},
        {"a ledger that is not an object", none, R"(["settings.json"])", "null"},
        {"a ledger entry that is not a list of strings", none, R"({"settings.json":[1]})", "null"},
        {"a ledger with trailing bytes", none, R"({"settings.json":["a"]} x)", "null"},
        {"a ledger that is not JSON", none, "{", "null"},
        {"another provider", [](core::ProviderState& s) { s.provider_id = "other"; }, std::nullopt, "null"},
        {"another harness", [](core::ProviderState& s) { s.harness_id = "other"; }, std::nullopt, "null"},
        {"another target", [](core::ProviderState& s) { s.canonical_target += "/x"; }, std::nullopt, "null"},
        {"a written path twice", paths({"AGENTS.md", "AGENTS.md"}), std::nullopt, "null"},
        {"a leading ./", paths({"./AGENTS.md"}), std::nullopt, "null"},
        {"a trailing /", paths({"skills/"}), std::nullopt, "null"},
        {"an empty segment", paths({"skills//a"}), std::nullopt, "null"},
        {"a .. segment", paths({"skills/../a"}), std::nullopt, "null"},
        {"an absolute path", paths({"/AGENTS.md"}), std::nullopt, "null"},
        {"an empty path", paths({""}), std::nullopt, "null"},
        {"a colon", paths({"a:b"}), std::nullopt, "null"},
        {"a backslash", paths({"a\\b"}), std::nullopt, "null"},
        {"a line feed", paths({"a\nb"}), std::nullopt, "null"},
        {"a segment of 256 bytes", paths({std::string(256, 's')}), std::nullopt, "null"},
        {"a path of 4097 bytes", paths({long_path(4097)}), std::nullopt, "null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        // No file is written when the row has no ledger, which is a different input from a ledger
        // holding {}.
        if (c.ledger) testing::write_file(dir.join(".vesk-setup-system/written-fields.json"), *c.ledger);
        core::ProviderState state;
        state.provider_id = "vesk-setup-system";
        state.harness_id = "vesk-build";
        state.canonical_target = dir.path();
        // Listed out of byte order, so the expected texts with AGENTS.md first also show that the
        // answer is sorted.
        state.written_paths = {"settings.json", "AGENTS.md"};
        // Runs after the defaults are set, so a row spoils just the field it is about and
        // everything else still matches the target.
        c.edit(state);
        // The state built above is used only for a present load; the other two kinds carry none of
        // it.
        core::ProviderStateLoad load = c.load_kind == Kind::absent        ? core::ProviderStateLoad::absent()
                                       : c.load_kind == Kind::unsupported ? core::ProviderStateLoad::unsupported(3)
                                                                          : core::ProviderStateLoad::present(state);
        auto answer = load_recorded_ownership(core::harness_descriptor(), dir.path(), load);
        EXPECT_EQ(printed(answer), c.expected);
    }
}

// The limits themselves are accepted, one beyond them is not.
TEST(RecordedOwnership, AcceptsTheLimitsExactly) {
    // Unlike the table above, this one checks only whether there is an answer and how many records
    // it has, as the full text would be thousands of entries long.
    struct Limit {
        std::string name;
        Strings written;
        std::string ledger;
        bool determined;
    };
    const Strings paths_8192 = numbered(8192, "c", ".json");
    const Strings paths_8193 = numbered(8193, "c", ".json");
    // The row with "{}" shows that too many written paths are refused even when the ledger is
    // empty. The last name is 250 letters plus ".json", 255 bytes in one segment. The accepted
    // rows for 2000 keys, 4096 path bytes and 255 segment bytes pair with the refusals one step
    // higher in the test above.
    const std::vector<Limit> limits = {
        {"8192 ledger paths", paths_8192, ledger_of(paths_8192, {"a"}), true},
        {"8193 ledger paths", paths_8193, ledger_of(paths_8193, {"a"}), false},
        {"8193 written paths", paths_8193, "{}", false},
        {"2000 keys", {"s.json"}, ledger_of({"s.json"}, numbered(2000, "k", "")), true},
        {"a path of 4096 bytes", {long_path(4096)}, ledger_of({long_path(4096)}, {"a"}), true},
        {"a segment of 255 bytes", {std::string(250, 's') + ".json"}, "{}", true},
    };
    for (const Limit& limit : limits) {
        SCOPED_TRACE(limit.name);
        testing::TempDir dir;
        testing::write_file(dir.join(".vesk-setup-system/written-fields.json"), limit.ledger);
        core::ProviderState state;
        state.provider_id = "vesk-setup-system";
        state.harness_id = "vesk-build";
        state.canonical_target = dir.path();
        state.written_paths = limit.written;
        auto answer = load_recorded_ownership(core::harness_descriptor(), dir.path(),
                                              core::ProviderStateLoad::present(state));
        ASSERT_EQ(answer.has_value(), limit.determined);
        if (answer) {
            // There is one record for each written path, whether or not the ledger mentions it.
            EXPECT_EQ(answer->size(), limit.written.size());
        }
    }
}

// A ledger reached through a link is not this target's record.
TEST(RecordedOwnership, ALinkedStateDirectoryGivesNoAnswer) {
    testing::TempDir dir;
    testing::write_file(dir.join("elsewhere/written-fields.json"), R"({"settings.json":["a"]})");
    testing::make_dirs(dir.join("target"));
    // The ledger behind the link is valid and names a path that the state lists, so the same file
    // in a real directory would give an answer; the link alone prevents it.
    testing::make_symlink(dir.join("elsewhere"), dir.join("target/.vesk-setup-system"));
    core::ProviderState state;
    state.provider_id = "vesk-setup-system";
    state.harness_id = "vesk-build";
    state.canonical_target = dir.join("target");
    state.written_paths = {"settings.json"};
    EXPECT_FALSE(load_recorded_ownership(core::harness_descriptor(), dir.join("target"),
                                         core::ProviderStateLoad::present(state)));
}

TEST(RecordedOwnership, ForwardConfigurationRefusesUndeterminedOwnership) {
    testing::TempDir dir;
    auto target = core::canonicalize_target(dir.path(), ".vesk-setup-system");
    ASSERT_TRUE(target);
    // With neither a state file nor a ledger the target is simply new, and owning nothing is a
    // determined answer.
    EXPECT_TRUE(load_forward_ownership(core::harness_descriptor(), *target));
    // Keys recorded with no provider state: the refusal names both files and the way out.
    testing::write_file(dir.join(".vesk-setup-system/written-fields.json"), R"({"settings.json":["a"]})");
    EXPECT_EQ(load_forward_ownership(core::harness_descriptor(), *target).error(),
              core::WireRefusal::refusal(
                  core::ProviderErrorCode::stale,
                  dir.join("QUARN-VESK-PROVIDER.json") + " is gone while " +
                      dir.join(".vesk-setup-system/written-fields.json") +
                      " records keys this provider owns; put the provider state file back as it was, or remove the "
                      "ledger to leave those keys in their files as your own, then plan again"));
    // Replaces the ledger with text that does not parse. It cannot be said to record any keys, so
    // the advice above does not apply and the general refusal is given, with the same stale code.
    testing::write_file(dir.join(".vesk-setup-system/written-fields.json"), "{");
    EXPECT_EQ(load_forward_ownership(core::harness_descriptor(), *target).error(),
              core::WireRefusal::refusal(core::ProviderErrorCode::stale,
                                         "forward configuration requires the original bound plan and unchanged "
                                         "owned state"));
}

}  // namespace
}  // namespace vss::engine::recorded_ownership_test
