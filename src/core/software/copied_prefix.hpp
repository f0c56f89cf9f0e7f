#pragma once
// A prefix put back from a copy (cp -a, rsync -a, a home restored from a backup) holds what
// its records describe under identities of its own: the prefix directory and the trees of
// its versions are other directories than the ones the records name. It is the same prefix:
// before a writing request reads the records, renew_copied_prefix records anew, under the
// prefix's lock, the identities found:
//
//   - the prefix directory wherever the records name it (the store's owner row, every
//     receipt, every finished operation), where the owner row names another directory;
//   - the tree of each version whose receipt names another directory: where the prefix was
//     copied whole, every directory at a recorded version's name, which is the copy of the
//     recorded tree (what differs in it changed after the copy: the request that meets it
//     names its first path, as for any installed version changed by hand, and the install of
//     that version makes the tree anew, keeping what differs); otherwise a tree only where it
//     holds its receipt's entries exactly (kinds, modes, bytes, link targets), never on the
//     strength of its identity alone.
//
// The first reading takes no lock and writes nothing: on the common path, where every
// identity matches, that is all; a reading that fails decides nothing here, as the
// request's own reading meets the same failure and answers it in its words. Only where
// something differs is the lock taken (another run holding it is told so) and everything
// read again under it.
//
// A copy made while an operation was changing the prefix cannot finish that operation (its
// records name stages and trees of the other directory): refused, with
// copied_while_changing_error, which names the way out. Other failures are the store's.

#include <string>

#include "core/error/provider_error.hpp"
#include "core/records/held_connection.hpp"

namespace vss::core::software {

Result<void> renew_copied_prefix(const std::string& prefix_path);

// "<prefix> was copied while an operation was changing it: its records name another
// directory, where that operation was under way, and it cannot be finished here; move
// <prefix>/.quarn-software aside, then software_install of a version takes its tree as
// installed where it holds exactly the download", recovery_required.
ProviderError copied_while_changing_error(const std::string& prefix_path);

// For the listing, on a store opened with open_software_records_of_copy: a store bound to
// another directory that records work in progress is copied_while_changing_error.
Result<void> refuse_copied_while_changing(records::HeldConnection& connection, bool other_owner,
                                          const std::string& prefix_path);

}  // namespace vss::core::software
