#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "core/json/reader.hpp"
#include "core/json/record_reader.hpp"
#include "core/json/writer.hpp"
#include "core/software/exposure_manifest.hpp"
#include "core/software/exposure_snapshot.hpp"
#include "core/software/identity.hpp"
#include "core/software/installation_fixture.hpp"
#include "core/software/installation_record.hpp"
#include "core/software/operation_intent.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/receipt.hpp"
#include "core/software/stage_digest.hpp"
#include "core/software/software_error.hpp"

namespace vss::core::software::record_formats_test {
namespace {

const std::string DIGEST_A = "sha256:" + std::string(64, 'a');
const std::string DIGEST_B = "sha256:" + std::string(64, 'b');

// Decodes a text with the record's reader and writes it again with its writer; nullopt
// when the reader refuses it.
using Reencode = std::function<std::optional<std::string>(std::string_view)>;

template <class T, class Write>
Reencode reencode_with(Write write) {
    return [write](std::string_view bytes) -> std::optional<std::string> {
        auto decoded = json::decode_record_text<T>(bytes);
        if (!decoded) return std::nullopt;
        return write(*decoded);
    };
}

template <class T, class Read, class Write>
Reencode reencode_result(Read read, Write write) {
    return [read, write](std::string_view bytes) -> std::optional<std::string> {
        auto decoded = read(bytes);
        if (!decoded) return std::nullopt;
        return write(*decoded);
    };
}

Snapshot sample_snapshot() {
    Snapshot snapshot{{11, 12}, {13, 14}, {}};
    snapshot.entries = {{"vesk", Stamp{21, 22, 40, 0777, true, "/p/1.0.52/vesk"}},
                        {".vesk.version", Stamp{21, 23, 6, 0600, false, DIGEST_A}},
                        {".vesk.manifest.json", std::nullopt}};
    return snapshot;
}

Intent sample_intent(bool with_allocation) {
    Intent intent;
    intent.intent = SoftwareRequest{{"op-1", DIGEST_A}, "vesk", "1.0.52", IntentKind::update};
    intent.root_identity = {5, 6};
    intent.control = ".vesk-setup-system";
    intent.member = "bin/vesk";
    intent.bin_was_absent = true;
    intent.initial_digest = DIGEST_A;
    intent.outside_digest = DIGEST_B;
    if (with_allocation) intent.allocation = PrefixAllocation{{7, 8}, "prefix", prefix_stage_name("prefix")};
    return intent;
}

std::string receipt_text() {
    Receipt receipt{1, "vesk", "1.0.52", "vesk", DIGEST_A, "", {}, {1, 2}, {3, 4}};
    receipt.entries = {{"", EntryKind::directory, 0755, ""}, {"vesk", EntryKind::file, 0755, std::string(64, 'c')}};
    auto digest = stage_tree_digest(receipt.entries);
    receipt.tree_digest = digest ? *digest : "";
    return encode_receipt(receipt);
}

Reencode reencode_receipt() {
    return reencode_result<Receipt>([](std::string_view b) { return decode_receipt_payload(b); }, encode_receipt);
}

std::string intent_text(bool with_allocation) { return encode_software_intent(sample_intent(with_allocation)); }

Reencode reencode_intent() {
    return reencode_result<Intent>([](std::string_view b) { return decode_operation_row(b); },
                                   [](const Intent& i) { return encode_software_intent(i); });
}

std::string installation_text() {
    SoftwareInstallationRecord record = promoted_installation_record();
    record.launch = sample_snapshot();
    return encode_installation_record(record);
}

Reencode reencode_installation() {
    return reencode_result<SoftwareInstallationRecord>([](std::string_view b) { return decode_software_payload(b); },
                                                       encode_installation_record);
}

Reencode reencode_outcome() {
    return reencode_result<Outcome>([](std::string_view b) { return decode_operation_outcome(b); },
                                    [](const Outcome& o) { return encode_operation_outcome(o); });
}

struct Format {
    const char* name;
    std::string sample;                  // as its writer writes it
    std::vector<std::string> at;         // where the record stands in the sample
    Reencode reencode;                   // of the whole sample
    bool skips_unknown = false;          // members it does not know are skipped
    std::set<std::string> optional = {};  // members that may be missing
    std::set<std::string> u32 = {};       // integer members 32 bits wide
};

std::vector<Format> formats() {
    auto identity = reencode_with<Identity>([](const Identity& i) {
        std::string out;
        encode_identity(i, out);
        return out;
    });
    auto snapshot = reencode_with<Snapshot>([](const Snapshot& s) {
        std::string out;
        encode_snapshot(s, out);
        return out;
    });
    std::string snapshot_text;
    encode_snapshot(sample_snapshot(), snapshot_text);
    SoftwareSwitchRecord switch_record{1, "vesk", "1.0.52", "vesk", DIGEST_A, sample_snapshot()};
    auto manifest = reencode_result<ExposureManifest>([](std::string_view b) { return decode_exposure_manifest(b); },
                                                      encode_exposure_manifest);
    return {
        {"Identity", R"({"device":1,"inode":2})", {}, identity, true},
        {"Stamp", snapshot_text, {"entries", "0", "1"}, snapshot, false, {}, {"mode"}},
        {"Snapshot", snapshot_text, {}, snapshot},
        {"Identity in a snapshot", snapshot_text, {"bin_identity"}, snapshot, true},
        {"SoftwareSwitchRecord", encode_switch_record(switch_record), {},
         reencode_with<SoftwareSwitchRecord>(encode_switch_record), false, {}, {"schema_version"}},
        {"ExposureManifest", encode_exposure_manifest({1, "1.0.52", "1.0.52/vesk", DIGEST_A}), {}, manifest, true,
         {}, {"schema_version"}},
        {"Receipt", receipt_text(), {}, reencode_receipt(), false, {}, {"schema_version"}},
        {"Entry", receipt_text(), {"entries", "1"}, reencode_receipt(), false, {}, {"mode"}},
        {"Identity in a receipt", receipt_text(), {"tree_identity"}, reencode_receipt(), true},
        {"Intent", intent_text(true), {}, reencode_intent(), false, {"allocation"}, {"schema_version"}},
        {"Intent without allocation", intent_text(false), {}, reencode_intent(), false, {"allocation"},
         {"schema_version"}},
        {"SoftwareRequest", intent_text(true), {"intent"}, reencode_intent()},
        {"OperationReference", intent_text(true), {"intent", "binding"}, reencode_intent()},
        {"Identity in an intent", intent_text(true), {"root_identity"}, reencode_intent(), true},
        {"PrefixAllocation", intent_text(true), {"allocation"}, reencode_intent()},
        {"SoftwareInstallationRecord", installation_text(), {}, reencode_installation(), false,
         {"stage_identity", "previous_identity", "previous_digest", "previous_entries", "sealed_digest", "operation",
          "files"},
         {"schema_version"}},
        {"Entry in an installation record", installation_text(), {"previous_entries", "1"}, reencode_installation(),
         false, {}, {"mode"}},
        {"Identity in an installation record", installation_text(), {"stage_identity"}, reencode_installation(), true},
        {"Snapshot in an installation record", installation_text(), {"launch"}, reencode_installation()},
        {"OperationReference in an installation record", installation_text(), {"operation"}, reencode_installation()},
        {"Outcome installed", encode_operation_outcome(OutcomeInstalled{3}), {}, reencode_outcome()},
        {"Outcome removed", encode_operation_outcome(OutcomeRemoved{true}), {}, reencode_outcome()},
        {"Outcome cancelled", encode_operation_outcome(OutcomeCancelled{}), {}, reencode_outcome(), true},
    };
}

json::Value parse_sample(const std::string& text) {
    json::ReadOptions options;
    options.duplicates = json::Duplicates::keep;
    auto value = json::parse(text, options);
    if (!value) throw std::runtime_error("sample does not parse: " + text);
    return std::move(*value);
}

json::Value& locate(json::Value& root, const std::vector<std::string>& at) {
    json::Value* here = &root;
    for (const std::string& step : at) {
        if (json::Array* array = here->as_array()) {
            here = &(*array)[std::stoul(step)];
        } else {
            here = here->find(step);
            if (here == nullptr) throw std::runtime_error("no member " + step);
        }
    }
    return *here;
}

// The sample with its record changed by `change`.
std::string mutated(const Format& format, const std::function<void(json::Value&)>& change) {
    json::Value root = parse_sample(format.sample);
    change(locate(root, format.at));
    return json::to_compact(root);
}

// The sample with one member's value replaced by raw JSON text.
std::string with_raw_value(const Format& format, const std::string& key, const std::string& raw) {
    const std::string marker = "\x01marker\x01";
    std::string text = mutated(format, [&](json::Value& record) { record.set(key, marker); });
    std::string quoted = "\"\\u0001marker\\u0001\"";
    std::size_t at = text.find(quoted);
    if (at == std::string::npos) throw std::runtime_error("marker not written");
    return text.replace(at, quoted.size(), raw);
}

TEST(RecordFormats, EveryFormatUnderTheSameMutations) {
    for (const Format& format : formats()) {
        SCOPED_TRACE(format.name);
        const std::string& sample = format.sample;
        auto accepted = [&](const std::string& text) {
            std::optional<std::string> again = format.reencode(text);
            return again.has_value();
        };
        // Round trip, byte for byte.
        ASSERT_EQ(format.reencode(sample), sample);

        json::Value sample_root = parse_sample(sample);
        const json::Object& members = *locate(sample_root, format.at).as_object();

        std::string extra = mutated(format, [](json::Value& r) { r.insert("extra", json::Value::object()); });
        if (format.skips_unknown) {
            EXPECT_EQ(format.reencode(extra), sample) << extra;
        } else {
            EXPECT_FALSE(accepted(extra)) << extra;
        }

        for (std::size_t i = 0; i < members.size(); ++i) {
            const json::Member& member = members[i];
            SCOPED_TRACE(member.key);
            std::string repeated = mutated(format, [&](json::Value& r) { r.insert(member.key, member.value); });
            EXPECT_FALSE(accepted(repeated)) << repeated;

            std::string missing = mutated(format, [&](json::Value& r) { r.erase(member.key); });
            EXPECT_EQ(accepted(missing), format.optional.contains(member.key)) << missing;

            // A value of another JSON type.
            json::Value other = member.value.is_string() ? json::Value(1) : json::Value("1");
            std::string wrong = mutated(format, [&](json::Value& r) { r.set(member.key, other); });
            EXPECT_FALSE(accepted(wrong)) << wrong;

            if (member.value.kind() == json::Kind::unsigned_integer) {
                for (const char* raw : {"-1", "-0", "1.0", "1e0", "0.5", "18446744073709551616"}) {
                    EXPECT_FALSE(accepted(with_raw_value(format, member.key, raw))) << raw;
                }
                bool narrow = format.u32.contains(member.key);
                EXPECT_EQ(accepted(with_raw_value(format, member.key, "4294967296")), !narrow);
                EXPECT_TRUE(accepted(with_raw_value(format, member.key, narrow ? "4294967295" : "18446744073709551615")));
            }
            if (member.value.is_bool()) {
                EXPECT_FALSE(accepted(with_raw_value(format, member.key, "1")));
                EXPECT_FALSE(accepted(with_raw_value(format, member.key, "0")));
            }
        }

        // The array form: every value in declared order, exactly as many as there are fields.
        auto as_array = [&](std::size_t count, bool extra_element) {
            return mutated(format, [&](json::Value& r) {
                json::Array values;
                for (std::size_t i = 0; i < count; ++i) values.push_back(r.as_object()->at(i).value);
                if (extra_element) values.emplace_back();
                r = json::Value(std::move(values));
            });
        };
        EXPECT_EQ(format.reencode(as_array(members.size(), false)), sample);
        EXPECT_FALSE(accepted(as_array(members.size() - 1, false)));
        EXPECT_FALSE(accepted(as_array(members.size(), true)));

        if (format.at.empty()) {
            EXPECT_TRUE(accepted(" \t\r\n" + sample + " \t\r\n"));
            for (const char* trailing : {"x", "{}", "0", "\f", ","}) {
                EXPECT_FALSE(accepted(sample + trailing)) << trailing;
            }
            EXPECT_FALSE(accepted(sample.substr(0, sample.size() - 1)));
            EXPECT_FALSE(accepted("null"));
            EXPECT_FALSE(accepted("\"text\""));
        }
        if (format.skips_unknown && format.at.empty()) {
            // The record itself is one level: a skipped member may nest 127 more, not 128.
            auto nested = [&](std::size_t levels) {
                return with_raw_value(format, "skipped", std::string(levels, '[') + std::string(levels, ']'));
            };
            EXPECT_TRUE(accepted(nested(127)));
            EXPECT_FALSE(accepted(nested(128)));
        }
    }
}

TEST(RecordFormats, NestingLimitOfTheRecordText) {
    auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    EXPECT_TRUE(json::parse_record_text(nested(128)));
    EXPECT_FALSE(json::parse_record_text(nested(129)));
}

TEST(IdentityFormat, WrittenFormAndBothReadForms) {
    std::string out;
    encode_identity({1, 18446744073709551615u}, out);
    EXPECT_EQ(out, R"({"device":1,"inode":18446744073709551615})");
    EXPECT_EQ(json::to_compact(identity_value({1, 18446744073709551615u})), out);
    struct Case {
        const char* text;
        std::optional<Identity> read;
    } cases[] = {
        {R"({"inode":2,"mode":420,"device":1})", Identity{1, 2}},
        {R"({"device":1,"inode":2,"mode":1,"mode":2})", Identity{1, 2}},
        {"[1,2]", Identity{1, 2}},
        {R"({"device":1})", std::nullopt},
        {R"({"device":1,"inode":2,"inode":2})", std::nullopt},
        {"[1]", std::nullopt},
        {"[1,2,3]", std::nullopt},
    };
    for (const Case& c : cases) {
        auto read = json::decode_record_text<Identity>(c.text);
        EXPECT_EQ(read ? std::optional<Identity>(*read) : std::nullopt, c.read) << c.text;
    }
}

TEST(SnapshotFormat, EntriesAreNameStampPairs) {
    Snapshot nothing_exposed{{1, 2}, {3, 4}, {{"vesk", std::nullopt}, {".vesk.version", std::nullopt},
                                              {".vesk.manifest.json", std::nullopt}}};
    std::string text;
    encode_snapshot(nothing_exposed, text);
    EXPECT_EQ(text,
              R"({"root_identity":{"device":1,"inode":2},"bin_identity":{"device":3,"inode":4},)"
              R"("entries":[["vesk",null],[".vesk.version",null],[".vesk.manifest.json",null]]})");
    Snapshot none{{1, 2}, {3, 4}, {}};
    std::string empty;
    encode_snapshot(none, empty);
    EXPECT_NE(empty.find(R"("entries":[])"), std::string::npos);
    auto decoded = decode_snapshot(empty);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, none);

    const std::string head = R"({"root_identity":[1,2],"bin_identity":[3,4],"entries":)";
    struct Case {
        const char* entries;
        bool readable;
    } cases[] = {
        {R"([["vesk",null]])", true},
        {R"([["a",null],["b",null],["c",null],["d",null]])", true},
        {R"([["vesk",null,null]])", false},
        {R"([["vesk"]])", false},
        {R"([[null,null]])", false},
        {R"([{"name":"vesk"}])", false},
        {R"([["vesk",{"device":1,"inode":2,"length":3,"mode":4,"content":"x"}]])", false},
        {R"([["vesk",{"device":1,"inode":2,"length":3,"mode":4,"link":1,"content":"x"}]])", false},
        {R"([["vesk",{"device":1,"inode":2,"length":3,"mode":4,"link":false,"content":"x"}]])", true},
    };
    for (const Case& c : cases) EXPECT_EQ(decode_snapshot(head + c.entries + "}").has_value(), c.readable) << c.entries;

    // The same snapshot always gives the same bytes.
    std::string first, second;
    encode_snapshot(sample_snapshot(), first);
    encode_snapshot(*decode_snapshot(first), second);
    EXPECT_EQ(first, second);
}

TEST(ManifestFormat, ExactBytesAndTolerantReading) {
    const ExposureManifest manifest{1, "1.0.52", exposure_executable_path("1.0.52", "vesk"), DIGEST_A};
    const std::string text = encode_exposure_manifest(manifest);
    EXPECT_EQ(text, R"({"schema_version":1,"version":"1.0.52","executable":"1.0.52/vesk","executable_sha256":")" +
                        DIGEST_A + "\"}");
    EXPECT_EQ(text.size(), 160u);
    EXPECT_EQ(exposure_executable_path("1.0", "bin\\vesk"), "1.0/bin/vesk");
    EXPECT_EQ(exposure_version_file_name("vesk"), ".vesk.version");
    EXPECT_EQ(exposure_manifest_file_name("vesk"), ".vesk.manifest.json");

    ExposureManifest quoted = manifest;
    quoted.version = "1.\"0\\\x01\x7f\xc3\xa9/";
    std::string quoted_text = encode_exposure_manifest(quoted);
    EXPECT_NE(quoted_text.find(R"("version":"1.\"0\\\u0001)" "\x7f\xc3\xa9/\""), std::string::npos) << quoted_text;
    EXPECT_EQ(decode_exposure_manifest(quoted_text), quoted);

    // Reordered, with an unknown member of any type, or an array: the same manifest. The
    // reader judges no value.
    for (std::string other :
         {std::string(R"({"executable_sha256":")") + DIGEST_A +
              R"(","x":{"a":[1]},"executable":"1.0.52/vesk","version":"1.0.52","schema_version":1})",
          R"([1,"1.0.52","1.0.52/vesk",")" + DIGEST_A + "\"]"}) {
        EXPECT_EQ(decode_exposure_manifest(other), manifest) << other;
    }
    EXPECT_EQ(decode_exposure_manifest(R"([7,"","","x"])"), (ExposureManifest{7, "", "", "x"}));
}

TEST(IntentFormat, AllocationAbsentReadsAsNull) {
    std::string with_null = intent_text(false);
    EXPECT_NE(with_null.find(R"("allocation":null})"), std::string::npos);
    json::Value root = parse_sample(with_null);
    root.erase("allocation");
    auto without = decode_operation_row(json::to_compact(root));
    ASSERT_TRUE(without);
    EXPECT_EQ(*without, sample_intent(false));
    EXPECT_EQ(intent_text(true),
              R"({"schema_version":1,"intent":{"binding":{"id":"op-1","digest":")" + DIGEST_A +
                  R"("},"command":"vesk","version":"1.0.52","kind":"update"},"root_identity":{"device":5,"inode":6},)"
                  R"("control":".vesk-setup-system","member":"bin/vesk","bin_was_absent":true,"initial_digest":")" +
                  DIGEST_A + R"(","outside_digest":")" + DIGEST_B +
                  R"(","allocation":{"parent":{"device":7,"inode":8},"leaf":"prefix","stage":")" +
                  prefix_stage_name("prefix") + "\"}}");
}

TEST(IntentFormat, KindTextsAndTheirObjectForm) {
    struct Case {
        const char* kind;
        std::optional<IntentKind> read;
    } cases[] = {
        {R"("install")", IntentKind::install}, {R"("update")", IntentKind::update},
        {R"("remove")", IntentKind::remove},   {R"({"remove":null})", IntentKind::remove},
        {R"("upgrade")", std::nullopt},        {R"({"remove":1})", std::nullopt},
        {R"({"remove":null,"install":null})", std::nullopt},
        {"0", std::nullopt},                   {R"("Install")", std::nullopt},
    };
    for (const Case& c : cases) {
        std::string text = intent_text(false);
        std::string written = R"("kind":"update")";
        text.replace(text.find(written), written.size(), std::string(R"("kind":)") + c.kind);
        auto read = decode_operation_row(text);
        EXPECT_EQ(read ? std::optional<IntentKind>(read->intent.kind) : std::nullopt, c.read) << c.kind;
    }
}

TEST(IntentChecks, ValueRules) {
    struct Case {
        const char* what;
        std::function<void(Intent&)> change;
        bool valid;
    } cases[] = {
        {"sample", [](Intent&) {}, true},
        {"no allocation", [](Intent& i) { i.allocation.reset(); }, true},
        {"schema version 2", [](Intent& i) { i.schema_version = 2; }, false},
        {"control .quarn-software", [](Intent& i) { i.control = ".quarn-software"; }, false},
        {"empty control", [](Intent& i) { i.control = ""; }, false},
        {"control without dot", [](Intent& i) { i.control = "vesk-setup-system"; }, false},
        {"control with slash", [](Intent& i) { i.control = ".a/b"; }, false},
        {"id of 256 bytes", [](Intent& i) { i.intent.binding.id = std::string(256, 'i'); }, true},
        {"id of 257 bytes", [](Intent& i) { i.intent.binding.id = std::string(257, 'i'); }, false},
        {"empty id", [](Intent& i) { i.intent.binding.id = ""; }, false},
        {"id with a tab", [](Intent& i) { i.intent.binding.id = "a\tb"; }, false},
        {"id with U+007F", [](Intent& i) { i.intent.binding.id = "a\x7f"; }, false},
        {"id with U+0085", [](Intent& i) { i.intent.binding.id = "a\xc2\x85"; }, false},
        {"id with U+00A0", [](Intent& i) { i.intent.binding.id = "a\xc2\xa0"; }, true},
        {"upper-case binding digest",
         [](Intent& i) { i.intent.binding.digest = "sha256:" + std::string(64, 'A'); }, false},
        {"command with slash", [](Intent& i) { i.intent.command = "bin/vesk"; }, false},
        {"version ..", [](Intent& i) { i.intent.version = ".."; }, false},
        {"stage of another leaf", [](Intent& i) { i.allocation->stage = prefix_stage_name("other"); }, false},
        {"upper-case stage",
         [](Intent& i) {
             std::string& stage = i.allocation->stage;
             for (char& c : stage) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         },
         false},
        {"leaf not a plain name", [](Intent& i) { i.allocation = PrefixAllocation{{}, "a/b", prefix_stage_name("a/b")}; },
         false},
        {"member ..", [](Intent& i) { i.member = "../vesk"; }, false},
        {"member with backslash", [](Intent& i) { i.member = "bin\\vesk"; }, false},
        {"initial digest short", [](Intent& i) { i.initial_digest = "sha256:abc"; }, false},
        {"outside digest without prefix", [](Intent& i) { i.outside_digest = std::string(64, 'b'); }, false},
    };
    for (const Case& c : cases) {
        Intent intent = sample_intent(true);
        c.change(intent);
        auto checked = validate_operation_intent(intent);
        EXPECT_EQ(checked.has_value(), c.valid) << c.what;
        if (!checked) {
            EXPECT_EQ(checked.error().message, SOFTWARE_INCONSISTENCY_MESSAGE);
            EXPECT_EQ(checked.error().kind, ProviderErrorKind::recovery_required);
            EXPECT_FALSE(checked.error().source);
        }
    }
    // Read, then refused by the checks.
    Intent newer = sample_intent(false);
    newer.schema_version = 2;
    auto read = decode_operation_row(encode_software_intent(newer));
    ASSERT_TRUE(read);
    EXPECT_FALSE(validate_operation_intent(*read));
    EXPECT_TRUE(same_operation_reference({"a", DIGEST_A}, {"a", DIGEST_A}));
    EXPECT_FALSE(same_operation_reference({"a", DIGEST_A}, {"a", DIGEST_B}));
    EXPECT_FALSE(same_operation_reference({"a", DIGEST_A}, {"b", DIGEST_A}));
}

TEST(OutcomeFormat, TaggedForms) {
    EXPECT_EQ(encode_operation_outcome(OutcomeCancelled{}), R"({"kind":"cancelled"})");
    EXPECT_EQ(encode_operation_outcome(OutcomeInstalled{12}), R"({"kind":"installed","files":12})");
    EXPECT_EQ(encode_operation_outcome(OutcomeRemoved{false}), R"({"kind":"removed","removed":false})");
    struct Case {
        const char* text;
        std::optional<Outcome> read;
    } cases[] = {
        {R"({"files":3,"kind":"installed"})", OutcomeInstalled{3}},
        {R"({"kind":"cancelled","files":3,"x":{}})", OutcomeCancelled{}},
        {R"({"kind":"installed","files":3,"x":1})", std::nullopt},
        {R"({"kind":"removed","removed":true,"files":1})", std::nullopt},
        {R"({"kind":"installed"})", std::nullopt},
        {R"({"kind":"installed","files":true})", std::nullopt},
        {R"({"kind":"unknown"})", std::nullopt},
        {R"({"kind":"cancelled","kind":"cancelled"})", std::nullopt},
        {R"({})", std::nullopt},
        {R"(["cancelled"])", OutcomeCancelled{}},
        {R"(["removed",false])", OutcomeRemoved{false}},
        {R"(["installed"])", std::nullopt},
        {R"([])", std::nullopt},
        {R"("cancelled")", std::nullopt},
    };
    for (const Case& c : cases) {
        auto read = decode_operation_outcome(c.text);
        EXPECT_EQ(read ? std::optional<Outcome>(*read) : std::nullopt, c.read) << c.text;
        if (!read) {
            EXPECT_EQ(read.error().message, SOFTWARE_INCONSISTENCY_MESSAGE);
            EXPECT_FALSE(read.error().source);
        }
    }
}

TEST(OutcomeFormat, AgreementWithTheIntentKind) {
    using K = IntentKind;
    struct Case {
        Outcome outcome;
        std::vector<K> accepted;
    } cases[] = {
        {OutcomeCancelled{}, {K::update, K::remove}},
        {OutcomeInstalled{1}, {K::install, K::update}},
        {OutcomeInstalled{65536}, {K::install, K::update}},
        {OutcomeInstalled{0}, {}},
        {OutcomeInstalled{65537}, {}},
        {OutcomeRemoved{false}, {K::remove}},
        {OutcomeRemoved{true}, {K::remove}},
    };
    for (const Case& c : cases) {
        for (K kind : {K::install, K::update, K::remove}) {
            bool expected = std::find(c.accepted.begin(), c.accepted.end(), kind) != c.accepted.end();
            EXPECT_EQ(check_outcome_matches_kind(kind, c.outcome).has_value(), expected)
                << encode_operation_outcome(c.outcome) << " for " << intent_kind_name(kind);
        }
    }
}

}  // namespace
}  // namespace vss::core::software::record_formats_test
