#pragma once
// A forward operation on a small target, driven through the store the way forward
// configuration drives it, for the tests of the transaction directory and the steps.

#include <map>
#include <string>
#include <vector>

#include "core/forward/operation_steps.hpp"
#include "core/forward/operation_store.hpp"
#include "core/forward/transaction_directory.hpp"
#include "forward_fixture.hpp"

namespace vss::core::forward {

inline const std::string STATE_FILE = "QUARN-VESK-PROVIDER.json";
inline const std::string LEDGER = std::string(STATE_DIR) + "/written-fields.json";

struct ForwardRun : ForwardTarget {
    Admission admission = make_admission();
    json::Value outcome = json::make_object({{"state", "verified"}, {"operation", "install"}});

    ForwardRun() {
        testing::write_file(file("a.toml"), "old = 1\n");
        testing::write_file(file("gone.txt"), "bye");
        testing::make_dirs(file("keep"));
        testing::write_file(file("keep/c.json"), "{}");
    }

    // A write over a file, a write into directories that do not exist yet, a removal,
    // and a removal of a path that is already absent.
    std::vector<ForwardChange> changes() const {
        std::vector<ForwardChange> list;
        list.push_back(ForwardChange{"a.toml", observe("a.toml"), content("new = 2\n", 0600)});
        list.push_back(ForwardChange{"keep/sub/deep/b.json", observe("keep/sub/deep/b.json"), content("{\"b\":1}")});
        list.push_back(ForwardChange{"gone.txt", observe("gone.txt"), std::nullopt});
        list.push_back(ForwardChange{"never.txt", observe("never.txt"), std::nullopt});
        return list;
    }
    // The provider state and the ledger, as finishing appends them.
    std::vector<ForwardChange> closing() const {
        std::vector<ForwardChange> list;
        list.push_back(ForwardChange{STATE_FILE, observe(STATE_FILE), content("{\"state\":1}\n")});
        list.push_back(ForwardChange{LEDGER, observe(LEDGER), content("{\"ledger\":1}\n", 0600)});
        return list;
    }

    // Runs the operation from whatever phase the store records to completion.
    Result<json::Value> drive(ForwardSession& session, const std::vector<ForwardChange>& planned) const {
        VSS_TRY(RequestClass found, classify_forward_request(session, admission));
        switch (found.kind) {
            case RequestClassKind::completed:
                return std::move(*found.outcome);
            case RequestClassKind::cancelled:
                return forward_refusal();
            case RequestClassKind::fresh:
                VSS_TRY_VOID(record_forward_operation(session, admission, json::Value::object(), planned, false));
                break;
            case RequestClassKind::prepared:
                VSS_TRY_VOID(mark_operation_applying(session, admission));
                break;
            case RequestClassKind::applying:
            case RequestClassKind::finishing:
                break;
        }
        VSS_TRY(std::optional<ForwardOperation> row, load_forward_operation(session.connection, admission));
        VSS_TRY_VOID(read_transaction_directory(session, admission));
        if (row->phase == "applying") {
            VSS_TRY_VOID(finish_forward_operation(session, admission, closing(), outcome));
            VSS_TRY_VOID(read_transaction_directory(session, admission));
        }
        return complete_forward_operation(session, admission);
    }

    // The target without the store's own files, which differ from run to run.
    std::map<std::string, std::string> tree() const {
        auto all = testing::snapshot_tree(path);
        std::map<std::string, std::string> kept;
        for (auto& [name, entry] : all) {
            if (name.starts_with(std::string(STATE_DIR) + "/forward") || name.ends_with("target.lock")) continue;
            kept.emplace(name, entry);
        }
        return kept;
    }
};

}  // namespace vss::core::forward
