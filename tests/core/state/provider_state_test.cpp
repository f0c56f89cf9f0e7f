/*
 * Checks the provider state record in both directions: what bytes the writer leaves on disk, and
 * how the reader sorts a file into present, absent, unsupported schema or an error. Two sample
 * states and their expected bytes are the baseline. Helpers turn the full state into JSON with one
 * member changed or removed, and tests write that into a temporary directory and read it back.
 * Fault hooks make chosen system calls fail. The last tests cover the lookup of recorded written
 * paths, which depends on the same file and turns its errors into refusals.
 */
#include "core/state/provider_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/json/writer.hpp"
#include "support/fault.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::core::provider_state_test {
namespace {

using testing::read_file;
using testing::write_file;

// The reader is given this name, while write_provider_state takes just the directory and picks the
// name itself, so the round trips below also hold the two to the same name.
constexpr std::string_view FILE_NAME = "QUARN-VESK-PROVIDER.json";

// Sets every optional member, and leaves state_schema and protocol_version at their defaults,
// which FULL_BYTES shows as 4 and 3. A change to a value here needs the same change in FULL_BYTES,
// and in MINIMAL_BYTES if minimal_state keeps the member.
ProviderState full_state() {
    ProviderState s;
    s.provider_id = "vesk-setup-system";
    s.provider_version = "0.0.94";
    s.provider_build_digest = "sha256:b";
    s.provider_release_digest = "sha256:r";
    s.harness_id = "vesk-build";
    s.canonical_target = "/t";
    s.target_identity_digest = "sha256:i";
    s.setup_stable_id = "baseline";
    s.setup_version = "1.0.0";
    s.setup_version_passport_digest = "sha256:p";
    s.setup_definition_digest = "sha256:d";
    s.component_refs = {"c1", "c2"};
    s.bundle_format = "fmt";
    s.bundle_digest = "sha256:bd";
    s.artifact_digest = "sha256:a";
    s.projection_profile_digest = "sha256:pp";
    s.provider_plan_digest = "sha256:plan";
    s.operation_id = "op-1";
    s.target_precondition_digest = "sha256:pre";
    s.native_ownership = {"skills"};
    s.written_paths = {"AGENTS.md", "skills/a/SKILL.md"};
    s.backup_ref = "slot-000000000001";
    s.previous_verified_identity = "sha256:prev";
    s.drift_state = DriftState::local_drift;
    return s;
}

ProviderState minimal_state() {
    ProviderState s = full_state();
    // These twelve members are the optional ones, and the pointers can share one list because they
    // have the same type. MissingOptionalMembersAreAbsentAndWrittenBackAsNull erases the same
    // twelve by name, so the two lists must stay in step.
    for (auto* member : {&s.provider_release_digest, &s.setup_stable_id, &s.setup_version,
                         &s.setup_version_passport_digest, &s.setup_definition_digest, &s.bundle_format,
                         &s.bundle_digest, &s.artifact_digest, &s.projection_profile_digest, &s.provider_plan_digest,
                         &s.backup_ref, &s.previous_verified_identity}) {
        member->reset();
    }
    s.drift_state = DriftState::clean;
    return s;
}

// The exact bytes the writer must leave: members sorted by key, no spaces and no final newline.
// The order differs from that of provider_state_to_json, which puts state_schema first, so a
// comparison with these bytes also proves the sorting.
const std::string FULL_BYTES =
    R"({"artifact_digest":"sha256:a","backup_ref":"slot-000000000001","bundle_digest":"sha256:bd",)"
    R"("bundle_format":"fmt","canonical_target":"/t","component_refs":["c1","c2"],"drift_state":"local_drift",)"
    R"("harness_id":"vesk-build","native_ownership":["skills"],"operation_id":"op-1",)"
    R"("previous_verified_identity":"sha256:prev","projection_profile_digest":"sha256:pp","protocol_version":3,)"
    R"("provider_build_digest":"sha256:b","provider_id":"vesk-setup-system","provider_plan_digest":"sha256:plan",)"
    R"("provider_release_digest":"sha256:r","provider_version":"0.0.94","setup_definition_digest":"sha256:d",)"
    R"("setup_stable_id":"baseline","setup_version":"1.0.0","setup_version_passport_digest":"sha256:p",)"
    R"("state_schema":4,"target_identity_digest":"sha256:i","target_precondition_digest":"sha256:pre",)"
    R"("written_paths":["AGENTS.md","skills/a/SKILL.md"]})";

// The same canonical form for minimal_state: an unset optional is written as null and its key
// stays in the file.
const std::string MINIMAL_BYTES =
    R"({"artifact_digest":null,"backup_ref":null,"bundle_digest":null,"bundle_format":null,)"
    R"("canonical_target":"/t","component_refs":["c1","c2"],"drift_state":"clean","harness_id":"vesk-build",)"
    R"("native_ownership":["skills"],"operation_id":"op-1","previous_verified_identity":null,)"
    R"("projection_profile_digest":null,"protocol_version":3,"provider_build_digest":"sha256:b",)"
    R"("provider_id":"vesk-setup-system","provider_plan_digest":null,"provider_release_digest":null,)"
    R"("provider_version":"0.0.94","setup_definition_digest":null,"setup_stable_id":null,"setup_version":null,)"
    R"("setup_version_passport_digest":null,"state_schema":4,"target_identity_digest":"sha256:i",)"
    R"("target_precondition_digest":"sha256:pre","written_paths":["AGENTS.md","skills/a/SKILL.md"]})";

json::Value full_object() { return provider_state_to_json(full_state()).value(); }

// Since the other members stay valid, a refusal of the result can be put down to the one member
// changed. A key the record doesn't know is added, which the table uses for not_a_member.
std::string with(std::string_view key, json::Value value) {
    json::Value object = full_object();
    object.set(key, std::move(value));
    return json::to_compact(object);
}

// Removes the key altogether, which is a different case from setting it to null through with().
std::string without(std::string_view key) {
    json::Value object = full_object();
    object.erase(key);
    return json::to_compact(object);
}

// One line for any outcome of a read, so that a table can state what it expects.
std::string describe(const Result<ProviderStateLoad>& load, const std::string& path) {
    if (!load) {
        std::string text = load.error().display();
        // The temporary path differs from run to run, so it is replaced by {} to let the tables
        // hold fixed texts. The search starts over after each replacement and ends once no path is
        // left; an empty path would match forever.
        for (std::size_t at; (at = text.find(path)) != std::string::npos;) text.replace(at, path.size(), "{}");
        return text;
    }
    switch (load->kind()) {
        case ProviderStateLoad::Kind::absent: return "absent";
        case ProviderStateLoad::Kind::present: return "present";
        // The number is part of the text so that a table row also checks which schema was
        // reported.
        case ProviderStateLoad::Kind::unsupported: return "unsupported " + std::to_string(load->state_schema());
    }
    return "?";
}

// GoogleTest builds a new fixture object for each test, so each one starts with an empty directory
// of its own.
class ProviderStateFile : public ::testing::Test {
protected:
    std::string path() const { return dir.join(FILE_NAME); }
    Result<ProviderStateLoad> read() const { return read_provider_state(dir.path(), FILE_NAME); }
    testing::TempDir dir;
};

TEST_F(ProviderStateFile, ReaderOutcomes) {
    // The three state_unavailable texts mark how far a read got: the text has to parse, then give
    // a usable state_schema, then fit schema 4. A bad name in a record that decodes is a different
    // kind, integrity_mismatch.
    const std::string mismatch = "state_unavailable: {} is schema 4 but does not match it";
    const std::string no_schema = "state_unavailable: {} declares no state_schema";
    const std::string no_json = "state_unavailable: {} does not parse as JSON";
    const std::string bad_path = "integrity_mismatch: invalid relative path in a durable record: ";
    struct Case {
        std::string content;
        std::string expected;
    };
    // Some rows sit on a limit. 128 nested arrays don't parse, while 126 inside an object, 127
    // levels in all, do and fail later as a mismatch. The schema is judged before the other
    // members, so schema 3 with written_paths 7 is unsupported, not a mismatch. A schema of "4",
    // 4.0, -1 or null counts as none declared, yet the largest 64-bit number is reported in full.
    // A protocol_version of 4294967296, one past 32 bits, is refused and not cut down to 0.
    const std::vector<Case> cases = {
        {json::to_compact(full_object()), "present"},
        {FULL_BYTES, "present"},
        {"\n { \"state_schema\" : 4 ,\n" + json::to_compact(full_object()).substr(1) + " \n", "present"},
        {json::to_compact(provider_state_to_json(minimal_state()).value()), "present"},
        {with("not_a_member", json::Value::array()), "present"},
        {"", no_json},
        {json::to_compact(full_object()) + " x", no_json},
        {std::string(128, '[') + std::string(128, ']'), no_json},
        {"{\"state_schema\":4,\"x\":" + std::string(126, '[') + std::string(126, ']') + "}", mismatch},
        {"{}", no_schema},
        {"[4]", no_schema},
        {R"({"state_schema":"4"})", no_schema},
        {R"({"state_schema":-1})", no_schema},
        {R"({"state_schema":4.0})", no_schema},
        {R"({"state_schema":null})", no_schema},
        {R"({"state_schema":3,"written_paths":7})", "unsupported 3"},
        {R"({"written_paths":"x","state_schema":5})", "unsupported 5"},
        {R"({"state_schema":18446744073709551615})", "unsupported 18446744073709551615"},
        {R"({"state_schema":4})", mismatch},
        {without("operation_id"), mismatch},
        {without("drift_state"), mismatch},
        {without("component_refs"), mismatch},
        {with("drift_state", "dirty"), mismatch},
        {with("drift_state", nullptr), mismatch},
        {with("protocol_version", std::uint64_t{4294967296}), mismatch},
        {with("protocol_version", -3), mismatch},
        {with("protocol_version", "3"), mismatch},
        {with("provider_id", 5), mismatch},
        {with("provider_id", nullptr), mismatch},
        {with("setup_version", 1), mismatch},
        {with("written_paths", "AGENTS.md"), mismatch},
        {with("written_paths", json::Array{"AGENTS.md", 1}), mismatch},
        {with("native_ownership", nullptr), mismatch},
        {with("written_paths", json::Array{"a/../b"}), bad_path + "a/../b"},
        {with("written_paths", json::Array{std::string("a\0b", 3)}), bad_path + std::string("a\0b", 3)},
        {with("native_ownership", json::Array{"skills/"}), bad_path + "skills/"},
        {with("backup_ref", "Slot-000000000001"), "integrity_mismatch: Slot-000000000001 is not a backup reference"},
    };
    // Each row overwrites the same file, so rows don't depend on their order.
    for (const Case& c : cases) {
        write_file(path(), c.content);
        EXPECT_EQ(describe(read(), path()), c.expected) << c.content;
    }
}

TEST_F(ProviderStateFile, EveryPathRuleAndTheOrderOfTheChecks) {
    // A valid name comes first in the list, so the check has to go on past the first entry to find
    // the bad one. The names cover empty text, a slash at either end, an empty segment, dot
    // segments and a backslash.
    for (std::string bad : {"", "/a", "a/", "a//b", "./a", "a/.", "..", "a\\b"}) {
        write_file(path(), with("written_paths", json::Array{"ok/name", bad}));
        auto load = read();
        ASSERT_FALSE(load) << bad;
        EXPECT_EQ(load.error().message, "invalid relative path in a durable record: " + bad);
    }
    // Three members are bad at once and are then put right one by one. The message moves from
    // written_paths to native_ownership to backup_ref, which fixes the order of the checks.
    json::Value object = full_object();
    object.set("written_paths", json::Array{"w/.."});
    object.set("native_ownership", json::Array{"n/.."});
    object.set("backup_ref", "slot-1");
    write_file(path(), json::to_compact(object));
    EXPECT_EQ(read().error().message, "invalid relative path in a durable record: w/..");
    object.set("written_paths", json::Array{});
    write_file(path(), json::to_compact(object));
    EXPECT_EQ(read().error().message, "invalid relative path in a durable record: n/..");
    object.set("native_ownership", json::Array{});
    write_file(path(), json::to_compact(object));
    EXPECT_EQ(read().error().message, "slot-1 is not a backup reference");
    // One digit short, one digit too many, and a letter in the last place.
    for (std::string bad : {"slot-00000000001", "slot-0000000000001", "slot-00000000000x"}) {
        object.set("backup_ref", bad);
        write_file(path(), json::to_compact(object));
        EXPECT_EQ(read().error().message, bad + " is not a backup reference");
    }
}

TEST_F(ProviderStateFile, NoFileIsAbsent) {
    EXPECT_TRUE(read()->is_absent());
    // A link whose target doesn't exist is reported like a missing file, not as a read error.
    testing::make_symlink(dir.join("nowhere"), path());
    EXPECT_TRUE(read()->is_absent());
}

TEST_F(ProviderStateFile, RepeatedMemberKeepsItsLastValue) {
    std::string text = json::to_compact(full_object());
    // Stripping both braces from the valid text leaves room to add members on either side. The bad
    // drift_state and the number 7 for operation_id come first and are overridden, so they must
    // not cause a refusal, while op-last comes after the valid value and wins.
    write_file(path(), R"({"drift_state":"bogus","operation_id":7,)" + text.substr(1, text.size() - 2) +
                           R"(,"operation_id":"op-last"})");
    auto load = read();
    ASSERT_TRUE(load && load->is_present()) << describe(load, path());
    EXPECT_EQ(load->state().operation_id, "op-last");
    EXPECT_EQ(load->state().drift_state, DriftState::local_drift);

    // The reverse case: now the bad value is the last one, so the valid one before it doesn't save
    // the record.
    write_file(path(), text.substr(0, text.size() - 1) + R"(,"drift_state":"bogus"})");
    EXPECT_EQ(describe(read(), path()), "state_unavailable: {} is schema 4 but does not match it");
}

// The first two files give the same outer message, that the content doesn't match schema 4, so the
// source is the one place that tells which member was at fault and why.
TEST_F(ProviderStateFile, DecodingFailureIsKeptAsTheSource) {
    write_file(path(), without("written_paths"));
    EXPECT_EQ(read().error().source, "missing field `written_paths`");
    write_file(path(), with("provider_id", 5));
    EXPECT_EQ(read().error().source, "invalid type for `provider_id`: expected a string");
    write_file(path(), "{\"state_schema\":4");
    EXPECT_TRUE(read().error().source.has_value());
}

// The file reader takes the lists out of the parsed value instead of copying them: what it
// decodes, and every refusal, must match the decoder of a value.
TEST_F(ProviderStateFile, FileReaderAndValueDecoderAgreeOnEveryList) {
    // At 30 or 31 characters these names are too long for the inline buffers of the common
    // standard libraries, so their text lives on the heap, where a mistake in moving lists out of
    // the parsed value would show.
    const json::Value many = [] {
        json::Array paths;
        for (int i = 0; i < 40; ++i) paths.emplace_back("skills/a-long-enough-name-" + std::to_string(i) + ".md");
        return json::Value(std::move(paths));
    }();
    // Two lists that decode, then a wrong element in last and in first place, then a string and an
    // object where a list belongs. The accepted entries must also be valid relative paths: the
    // reader checks names and the value decoder doesn't, so a bad name would make the two
    // disagree.
    const std::vector<json::Value> contents = {
        json::Array{},         many,
        json::Array{"a", 1},   json::Array{nullptr, "a"},
        json::Value("a"),      json::Value::object(),
    };
    for (std::string_view key : {"component_refs", "native_ownership", "written_paths"}) {
        for (const json::Value& content : contents) {
            json::Value object = full_object();
            object.set(key, content);
            const std::string shown = std::string(key) + " = " + json::to_compact(content);
            write_file(path(), json::to_compact(object));
            auto load = read();
            auto decoded = provider_state_from_json(object);
            ASSERT_EQ(load.has_value(), decoded.has_value()) << shown;
            if (decoded) {
                ASSERT_TRUE(load->is_present()) << shown;
                EXPECT_EQ(load->state(), *decoded) << shown;
            } else {
                // The reader wraps the decoder's error in its own, so the decoder's message is
                // found in the source.
                EXPECT_EQ(load.error().source, decoded.error().message) << shown;
            }
        }
    }
}

TEST_F(ProviderStateFile, MissingOptionalMembersAreAbsentAndWrittenBackAsNull) {
    json::Value object = full_object();
    for (std::string_view key :
         {"provider_release_digest", "setup_stable_id", "setup_version", "setup_version_passport_digest",
          "setup_definition_digest", "bundle_format", "bundle_digest", "artifact_digest", "projection_profile_digest",
          "provider_plan_digest", "backup_ref", "previous_verified_identity"}) {
        object.erase(key);
    }
    // minimal_state has drift_state clean, while the object started from the full state with
    // local_drift. This member can't be left out like the others, as the reader refuses a record
    // without it.
    object.set("drift_state", "clean");
    write_file(path(), json::to_compact(object));
    auto load = read();
    ASSERT_TRUE(load && load->is_present()) << describe(load, path());
    EXPECT_EQ(load->state(), minimal_state());
    // Writing back the loaded state replaces the file that lacked the keys with one that has them
    // as null.
    ASSERT_TRUE(write_provider_state(dir.path(), load->state()));
    EXPECT_EQ(read_file(path()), MINIMAL_BYTES);
}

TEST_F(ProviderStateFile, WriterProducesCanonicalBytesThatReadBackEqual) {
    ASSERT_TRUE(write_provider_state(dir.path(), full_state()));
    EXPECT_EQ(read_file(path()), FULL_BYTES);
    auto load = read();
    ASSERT_TRUE(load && load->is_present());
    EXPECT_EQ(load->state(), full_state());
    // A successful write must not leave its staging file beside the record.
    EXPECT_FALSE(testing::exists(dir.join(".QUARN-VESK-PROVIDER.json.staging")));
}

TEST(ProviderStateJson, MembersInDeclaredOrderWithAbsentAsNull) {
    json::Value object = provider_state_to_json(minimal_state()).value();
    // Collects the keys in the order the object holds them. That is the declared order, not the
    // sorted one the file gets.
    std::vector<std::string> keys;
    for (const json::Member& m : *object.as_object()) keys.push_back(m.key);
    const std::vector<std::string> declared = {
        "state_schema", "protocol_version", "provider_id", "provider_version", "provider_build_digest",
        "provider_release_digest", "harness_id", "canonical_target", "target_identity_digest", "setup_stable_id",
        "setup_version", "setup_version_passport_digest", "setup_definition_digest", "component_refs",
        "bundle_format", "bundle_digest", "artifact_digest", "projection_profile_digest", "provider_plan_digest",
        "operation_id", "target_precondition_digest", "native_ownership", "written_paths", "backup_ref",
        "previous_verified_identity", "drift_state"};
    EXPECT_EQ(keys, declared);
    // The key must be there with a null value; an omitted member would make find come back without
    // one.
    EXPECT_TRUE(object.find("backup_ref")->is_null());
    EXPECT_EQ(*object.find("drift_state")->as_string(), "clean");
}

// The slot record embeds states of other schemas and decodes them from a value.
TEST(ProviderStateJson, DecoderTakesAnySchemaNumberButChecksNoNames) {
    json::Value object = provider_state_to_json(full_state()).value();
    // From a file this number would give unsupported 3 and no state at all.
    object.set("state_schema", 3);
    object.set("written_paths", json::Array{"../escape"});
    auto state = provider_state_from_json(object);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->state_schema, 3u);
    // Checking names is a separate step, so a caller that decodes a value itself must run it
    // before using the paths. Here ../escape decodes without complaint and is caught by this call.
    EXPECT_EQ(validate_provider_state_paths(*state).error().message,
              "invalid relative path in a durable record: ../escape");
    EXPECT_EQ(provider_state_from_json(json::Value::array()).error().message, "invalid type: expected an object");
}

// A text JSON cannot carry would give a file that never reads back: nothing is written.
TEST_F(ProviderStateFile, TextThatIsNotUtf8IsNotWritten) {
    write_file(path(), "previous");
    ProviderState state = full_state();
    // The byte 0xff can't occur in valid UTF-8. The outer error says just that encoding failed,
    // and its source names the member.
    state.canonical_target = "/t/\xff";
    auto written = write_provider_state(dir.path(), state);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().display(), "state_unavailable: cannot encode the provider state");
    EXPECT_EQ(written.error().source, "integrity_mismatch: `canonical_target` is not valid UTF-8");
    EXPECT_EQ(read_file(path()), "previous");
}

TEST_F(ProviderStateFile, FailedReplacementLeavesThePreviousFile) {
    ASSERT_TRUE(write_provider_state(dir.path(), minimal_state()));
    // The hook returns the errno to inject, or 0 to let the call go ahead. It is installed after
    // the first write, which needs its own rename to succeed. Failing the rename stops the second
    // write at the moment of replacement, so the old bytes must still be in place.
    testing::ScopedFaultHook hook([](std::string_view op, std::string_view) { return op == "rename" ? EIO : 0; });
    auto written = write_provider_state(dir.path(), full_state());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, ProviderErrorKind::state_unavailable);
    EXPECT_EQ(read_file(path()), MINIMAL_BYTES);
}

TEST_F(ProviderStateFile, UnreadableFileNamesThePath) {
    write_file(path(), FULL_BYTES);
    testing::ScopedFaultHook hook([](std::string_view op, std::string_view p) {
        // Limited to reads of the state file, so other operations run as usual.
        return op == "read" && p.ends_with(FILE_NAME) ? EIO : 0;
    });
    auto load = read();
    ASSERT_FALSE(load);
    EXPECT_EQ(load.error().display(), "state_unavailable: cannot read " + path() + ": Input/output error (os error 5)");
    EXPECT_TRUE(load.error().source.has_value());
}

// Nothing but a regular file is read, and only up to the bound: a link to an endless
// device or a pipe without a writer is refused at once, before a byte of it is read (an
// open that waited for the pipe's writer would never return).
TEST_F(ProviderStateFile, OnlyABoundedRegularFileIsRead) {
    const std::string not_regular = "state_unavailable: cannot read {}: it is not a regular file";
    int reads = 0;
    {
        // Counts reads without disturbing them, as returning 0 injects nothing. The block ends the
        // hook before the count is checked.
        testing::ScopedFaultHook counting([&](std::string_view op, std::string_view) {
            if (op == "read") ++reads;
            return 0;
        });
        testing::make_symlink("/dev/zero", path());
        EXPECT_EQ(describe(read(), path()), not_regular);
        ASSERT_EQ(::unlink(path().c_str()), 0);

        ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0);
        EXPECT_EQ(describe(read(), path()), not_regular);
        // The source names the type that was found, which the outer message leaves out.
        EXPECT_EQ(read().error().source, "fifo is not a regular file");
    }
    EXPECT_EQ(reads, 0);
    ASSERT_EQ(::unlink(path().c_str()), 0);

    testing::make_dirs(path());
    EXPECT_EQ(describe(read(), path()), not_regular);
    ASSERT_EQ(::rmdir(path().c_str()), 0);

    write_file(path(), "");
    // Extending an empty file sets its size to 67108865 bytes, one over the bound, without writing
    // that much data.
    ASSERT_EQ(::truncate(path().c_str(), 64 * 1024 * 1024 + 1), 0);
    EXPECT_EQ(describe(read(), path()), "state_unavailable: cannot read {}: it is larger than 64 MiB");
}

class RecordedWrittenPaths : public ::testing::Test {
protected:
    WireResult<std::vector<std::string>> load(std::optional<TargetScope> scope) const {
        return load_recorded_written_paths(harness_descriptor(), dir.path(), scope);
    }
    testing::TempDir dir;
};

// The order is the recorded one: skills/z stays ahead of AGENTS.md, so a sorted result would fail
// here. A missing file gives an empty list and no error.
TEST_F(RecordedWrittenPaths, AbsentStateRecordsNothingAndAStateItsPathsInOrder) {
    EXPECT_EQ(load(std::nullopt).value(), std::vector<std::string>{});
    ProviderState state = full_state();
    state.written_paths = {"skills/z", "AGENTS.md", "config.toml"};
    ASSERT_TRUE(write_provider_state(dir.path(), state));
    EXPECT_EQ(load(TargetScope::user_root).value(), state.written_paths);
}

TEST_F(RecordedWrittenPaths, OtherSchemaIsRefusedNamingTheRootsOfTheScope) {
    const std::string managed =
        "AGENTS.md, config.toml, sandbox.toml, skills, agents, plugins, hooks, workflows, rules, commands, personas, "
        "roles";
    // One schema below and one above the supported 4. The file holds nothing but the number, which
    // is enough for the refusal.
    for (int schema : {3, 5}) {
        write_file(dir.join(FILE_NAME), "{\"state_schema\":" + std::to_string(schema) + "}");
        // No scope and the project scope name all twelve roots, the user root just skills. The
        // last text is built as a std::string because the pairs in the braced list must have one
        // type, and a bare literal would make it a different one.
        for (auto [scope, roots] : {std::pair{std::optional<TargetScope>{}, managed},
                                    std::pair{std::optional<TargetScope>{TargetScope::project}, managed},
                                    std::pair{std::optional<TargetScope>{TargetScope::user_root}, std::string("skills")}}) {
            auto refused = load(scope);
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().code(), ProviderErrorCode::unsupported_operation);
            EXPECT_EQ(refused.error().detail(),
                      "an operation acts on the files this provider recorded writing, and " + dir.path() +
                          " holds a state file written before this build recorded them. Refused rather than widened "
                          "to " +
                          roots +
                          " whole. Move " + dir.path() +
                          "/QUARN-VESK-PROVIDER.json aside and install again to establish a record (the files stay "
                          "as they are, and the install's backup keeps what it replaces), or point --target at this "
                          "product's own configuration home.");
        }
    }
}

// The kind of read error decides the code: text that doesn't parse, a state_unavailable error,
// becomes provider_unavailable, and a malformed backup reference, an integrity_mismatch, becomes
// digest_mismatch.
TEST_F(RecordedWrittenPaths, ReadFailureBecomesItsRefusal) {
    write_file(dir.join(FILE_NAME), "{");
    auto refused = load(std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), ProviderErrorCode::provider_unavailable);
    EXPECT_EQ(refused.error().detail(), dir.join(FILE_NAME) + " does not parse as JSON");
    write_file(dir.join(FILE_NAME), with("backup_ref", "slot-x"));
    EXPECT_EQ(load(std::nullopt).error().code(), ProviderErrorCode::digest_mismatch);
}

}  // namespace
}  // namespace vss::core::provider_state_test
