/*
 * Assembles the status answer in memory and, as a separate step, streams it as JSON. Gathering
 * builds each member through a helper, starts from the recorded state when its digest still
 * matches, and splits the result into a head and a tail around the ownership records. Writing then
 * emits head, ownership and tail in that order. Helpers called through VSS_TRY can refuse the
 * whole report; elsewhere a failed observation becomes a value such as "missing" or "unavailable".
 */
#include "engine/status/status_report.hpp"

#include "core/backup/backup_pool.hpp"
#include "core/backup/slot_record.hpp"
#include "core/digest/sha256.hpp"
#include "core/fs/native_snapshot.hpp"
#include "core/fs/path.hpp"
#include "core/json/utf8.hpp"
#include "core/state/provider_state.hpp"
#include "core/sys/sys.hpp"
#include "engine/capture/native_coverage.hpp"
#include "engine/forward/recorded_ownership.hpp"
#include "engine/region/instruction_region.hpp"

namespace vss::engine {

namespace {

using core::json::Value;
using core::to_wire;

// Written by write_status_report between head and tail. It must not be put into either object as
// well, or the key would appear twice.
constexpr std::string_view OWNERSHIP_MEMBER = "configuration_ownership";

// Any failed stat gives false, so a path that exists but cannot be examined counts as not there.
bool status_obtainable(const std::string& path) { return core::sys::stat(path).has_value(); }

// "unmanaged" when the target lists at least one entry, "missing" when it lists none or
// cannot be listed.
std::string_view unmanaged_or_missing(const std::string& target) {
    auto names = core::sys::list_directory(target);
    return names && !names->empty() ? "unmanaged" : "missing";
}

// The member takes one of three shapes: just "present": false; present but not readable, with the
// schema found; or the full set of fields. The two early returns must stay ahead of load.state(),
// which is meant for a state that was loaded.
Value provider_state_member(const core::ProviderStateLoad& load, const std::string& current_digest) {
    Value member = Value::object();
    if (load.is_absent()) {
        member.insert("present", false);
        return member;
    }
    member.insert("present", true);
    if (load.is_unsupported()) {
        member.insert("readable", false);
        member.insert("found_schema", load.state_schema());
        member.insert("detail", UNREADABLE_SCHEMA_DETAIL);
        return member;
    }
    const core::ProviderState& state = load.state();
    // An unset text still produces its member, so each readable state shows the same set of keys.
    auto optional_text = [](const std::optional<std::string>& text) { return text ? Value(*text) : Value(); };
    member.insert("readable", true);
    member.insert("setup_stable_id", optional_text(state.setup_stable_id));
    member.insert("setup_version", optional_text(state.setup_version));
    member.insert("operation_id", state.operation_id);
    member.insert("backup_ref", optional_text(state.backup_ref));
    member.insert("recorded_identity", state.target_identity_digest);
    // Plain equality of the digest texts, the same test clean_record makes, so "clean" here and
    // the recorded members at the front of the report go together.
    const bool clean = state.target_identity_digest == current_digest;
    member.insert("drift_state", core::drift_state_name(clean ? core::DriftState::clean : core::DriftState::local_drift));
    return member;
}

// The recorded state to splice in front of the answer, when the target still matches it.
core::WireResult<std::optional<Value>> clean_record(const core::ProviderStateLoad& load,
                                                    const std::string& current_digest) {
    // The order of the two tests matters: the state is looked at only once it is known to be
    // present. An absent, unsupported or drifted state yields no record and is not a refusal.
    if (!load.is_present() || load.state().target_identity_digest != current_digest) return std::nullopt;
    // Encoded from the loaded state and the one member changed in place: the record keeps
    // its member order, and its thousands of recorded paths are not copied an extra time.
    VSS_TRY(Value record, to_wire(core::provider_state_to_json(load.state())));
    record.set("drift_state", core::drift_state_name(core::DriftState::clean));
    return std::optional<Value>(std::move(record));
}

Value journal_member(const std::optional<core::Journal>& journal) {
    if (!journal) return nullptr;
    return core::json::make_object({{"phase", core::journal_phase_name(journal->phase)},
                                    {"operation", journal->operation},
                                    {"operation_id", journal->operation_id}});
}

// Only the committed phase reads as "pending"; any other phase, including one added later, falls
// to "required".
std::string_view cleanup_state(const std::optional<core::Journal>& journal) {
    if (!journal) return "none";
    return journal->phase == core::JournalPhase::committed ? "pending" : "required";
}

// The target's native coverage as it stands now, captured once for every native slot;
// none when it cannot be captured.
class CurrentCapture {
public:
    CurrentCapture(const std::string& target, std::optional<core::TargetScope> scope) : target_(target), scope_(scope) {}

    const core::NativeSnapshot* get() {
        // The flag is set before the attempt, so a failure is remembered as well. With three
        // native slots and a capture that fails, the work is done once and all three get null.
        if (!taken_) {
            taken_ = true;
            if (auto captured = capture_native_coverage(target_, scope_)) snapshot_ = std::move(captured->snapshot);
        }
        // The pointer leads into this object and is valid only while the object lives.
        return snapshot_ ? &*snapshot_ : nullptr;
    }

private:
    // Held by reference: the string given to the constructor must outlive this object. In
    // backups_member it is the function's own parameter, which does.
    const std::string& target_;
    std::optional<core::TargetScope> scope_;
    bool taken_ = false;
    std::optional<core::NativeSnapshot> snapshot_;
};

core::WireResult<Value> native_snapshot_member(const core::BackupPool& pool, const core::SlotRecord& record,
                                               CurrentCapture& current) {
    // The record must hold a native snapshot, as it is dereferenced untested; backups_member
    // checks that before it calls.
    const core::NativeSnapshot& saved = *record.native_snapshot;
    VSS_TRY(std::string digest, to_wire(core::native_snapshot_digest(saved)));
    // Opening the slot serves purely as a check, and the opened slot is dropped. A failure is
    // reported as "unavailable" for this backup, whereas a snapshot that cannot be digested, just
    // above, refuses the whole report.
    const bool verified = core::open_backup_slot(pool.path, record.backup_ref).has_value();
    const core::NativeSnapshot* now = current.get();
    // The null test comes first, so a failed capture reads as "unavailable" and is never taken for
    // a difference.
    std::string_view target_state = now == nullptr ? "unavailable" : (*now == saved ? "matches" : "differs");
    return core::json::make_object({{"digest", digest},
                                    {"base_root", core::snapshot_base_root_name(saved.base_root)},
                                    {"operation_id", record.operation_id},
                                    {"roots", core::json::string_array(saved.roots)},
                                    {"excluded", core::json::string_array(saved.excluded)},
                                    {"verification", verified ? "verified" : "unavailable"},
                                    {"target_state", target_state}});
}

core::WireResult<Value> backups_member(const core::BackupPool& pool, const std::string& target,
                                       std::optional<core::TargetScope> scope) {
    // One reading of the slot records serves both lists: each record names every path it saved.
    VSS_TRY(std::vector<core::CompletedSlot> completed, to_wire(core::list_completed_slots(pool.path)));
    const std::vector<core::HeldSlot> held = core::held_slots_among(completed);
    // One object serves the whole loop, so the slots share a single capture. It is taken on first
    // use, which means a pool without native snapshots costs no capture at all.
    CurrentCapture current(target, scope);
    Value backups = Value::array();
    for (const core::CompletedSlot& slot : completed) {
        const core::SlotRecord& record = slot.record;
        const core::HeldSlot* hold = nullptr;
        // `hold` points into `held`, which must not change while the element is being built. It
        // stays null for a slot that is not held, and then "held" is false and "hold_reason"
        // carries no text.
        for (const core::HeldSlot& h : held) {
            if (h.name == record.backup_ref) {
                hold = &h;
                break;
            }
        }
        Value element = Value::object();
        element.insert("backup_ref", record.backup_ref);
        element.insert("operation", record.operation);
        element.insert("setup_id", record.setup_id ? Value(*record.setup_id) : Value());
        element.insert("held", hold != nullptr);
        element.insert("hold_reason", hold != nullptr ? Value(hold->reason) : Value());
        // A slot without a native snapshot leaves this member out altogether, unlike "setup_id"
        // and "hold_reason", which are always there.
        if (record.native_snapshot) {
            VSS_TRY(Value native, native_snapshot_member(pool, record, current));
            element.insert("native_snapshot", std::move(native));
        }
        backups.push(std::move(element));
    }
    return backups;
}

// The managed region of the instruction file at the top of the target. Any failure to read
// it as well-formed text counts as empty text: the report shows what it can, never refuses.
Value instruction_region_member(const std::string& target) {
    const std::string path = core::join_path(target, INSTRUCTION_PATH);
    auto surface = read_instruction_surface(path);
    const std::string text = surface ? std::move(surface->text) : std::string();
    std::optional<std::string_view> region;
    // The region is a view and not a copy, so `text` has to live until the digest below is taken.
    // Malformed text is never searched, which leaves the region unset.
    if (region_is_well_formed(text)) region = find_instruction_region(text);
    return core::json::make_object({{"path", INSTRUCTION_PATH},
                                    {"present", status_obtainable(path)},
                                    {"section_present", region.has_value()},
                                    {"section_sha256", region ? Value(core::sha256_digest_text(*region)) : Value()}});
}

}  // namespace

std::vector<Value> observe_status_path(const core::HarnessDescriptor& descriptor, const std::string& target) {
    std::vector<Value> found;
    for (const core::SpellingAlias& alias : descriptor.spelling_aliases) {
        // An alias that is absent or cannot be examined is skipped without a trace, so an empty
        // list covers both cases.
        if (!status_obtainable(core::join_path(target, alias.alias))) continue;
        found.push_back(core::json::make_object({{"name", alias.alias}, {"over", alias.canonical}, {"effect", alias.note}}));
    }
    return found;
}

core::WireResult<StatusReport> gather_status_report(const core::CanonicalTarget& target, const core::BackupPool& pool,
                                                    const core::ProviderStateLoad& load,
                                                    const std::string& current_digest,
                                                    const std::optional<core::Journal>& journal,
                                                    std::optional<core::TargetScope> scope) {
    const core::HarnessDescriptor& d = core::harness_descriptor();
    std::optional<std::vector<OwnershipRecord>> ownership = load_recorded_ownership(d, target.path, load);
    // Only a loaded state counts as "managed". Any other load, including one with an unsupported
    // schema, is judged by whether the target lists entries.
    const std::string_view state = load.is_present() ? "managed" : unmanaged_or_missing(target.path);
    Value provider_state = provider_state_member(load, current_digest);
    // The spliced record is encoded before the report is built, because it becomes the head itself
    // and the other members are set on top of it.
    VSS_TRY(std::optional<Value> spliced, clean_record(load, current_digest));
    Value shadowed = Value::array();
    for (Value& element : observe_status_path(d, target.path)) shadowed.push(std::move(element));
    VSS_TRY(Value backups, backups_member(pool, target.path, scope));
    // With a scope the member still appears in the tail, but the instruction file is not read.
    Value region = scope ? Value() : instruction_region_member(target.path);

    // The record's own members keep their places; the table's members take their values.
    // None of "configuration_ownership", "journal", "backups" and "instruction_region" is
    // one of the record's, so they always follow "provider_state", in that order.
    StatusReport report{spliced ? std::move(*spliced) : Value::object(), std::move(ownership), Value::object()};
    Value& head = report.head;
    // The members use set and not insert because the spliced record may already hold some of these
    // names. Without a record the head starts empty, and the order of these calls is the order in
    // the output, beginning with "shadowed_by".
    head.set("shadowed_by", std::move(shadowed));
    head.set("cleanup_state", cleanup_state(journal));
    head.set("state", state);
    head.set("target_digest", current_digest);
    head.set("protocol_version", 3);
    head.set("provider_id", d.program_name);
    head.set("harness_id", d.harness_id);
    // A path may hold bytes that are not valid UTF-8. The conversion keeps the JSON well formed,
    // but the text may then differ from the real path.
    head.set("canonical_target", core::json::lossy_utf8(target.path));
    // Carries the same measured digest as "target_digest". The recorded digest is found in
    // "provider_state" as "recorded_identity", so a drifted target shows two different values.
    head.set("target_identity_digest", current_digest);
    head.set("provider_state", std::move(provider_state));
    report.tail.insert("journal", journal_member(journal));
    report.tail.insert("backups", std::move(backups));
    report.tail.insert("instruction_region", std::move(region));
    return report;
}

void write_status_report(const StatusReport& report, core::json::CompactStream& out) {
    out.begin_object();
    // Head and tail must both be objects, since as_object() is dereferenced without a test. A
    // report from gather_status_report is built that way; one put together elsewhere has to keep
    // to it.
    for (const core::json::Member& m : *report.head.as_object()) {
        out.key(m.key);
        out.value(m.value);
    }
    // The key is written even when no ownership was loaded, so write_ownership must always produce
    // exactly one value for the JSON to stay well formed.
    out.key(OWNERSHIP_MEMBER);
    write_ownership(report.ownership, out);
    for (const core::json::Member& m : *report.tail.as_object()) {
        out.key(m.key);
        out.value(m.value);
    }
    out.end();
}

}  // namespace vss::engine
