#pragma once
// Recovery of an interrupted installation from its record and the three directories it
// can leave (S the stage, V the version tree, Q the quarantine holding the displaced
// earlier tree), before the step runner resumes its operation:
//
//   phase                    S        Q                  V        outcome
//   preparing                empty/-  absent             prev     remove S, undo
//   extracting or promoting  present  absent             prev     remove S, undo
//   promoting                present  present (= prev)   absent   Q back to V, remove S, undo
//   promoting or promoted    absent   any (proven)       new      promoted: expose and finish
//   extracting or promoting  absent   absent             prev     undo (bin as recorded)
//   anything else                                                 the inconsistency error
//
// "prev" is the version tree recorded before the installation (its identity, and for a
// tree without a receipt its digest too; a tree with a receipt may be the damaged one the
// installation puts right, and is undone as found; absent when there was none), "new" the
// stage's identity with the sealed digest. Undo
// deletes the record and never touches bin. A promoting undo interrupted after its stage
// was removed but before the record went leaves the fifth row, which finishes it.
//
// What the user put back between the runs (kept_paths.hpp) is kept aside again first, as
// the user's: a file or a link at the version's name (where only a directory is ever made),
// and, before bin is compared with what the installation found, whatever stands at an
// exposure name it found absent.
//
// Refusals are the software inconsistency error and leave the record and the directories
// as they were (a removal that failed part-way leaves a partly emptied stage, removed the
// same way by a later run).

#include "core/error/provider_error.hpp"
#include "core/software/installation_record.hpp"

namespace vss::core::software {

// True: the promoted tree is in place and proven; the caller exposes it and finishes.
// False: the installation was undone and its record deleted.
Result<bool> recover_installation(InstallationState& state);

}  // namespace vss::core::software
