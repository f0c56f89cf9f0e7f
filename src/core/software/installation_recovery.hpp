#pragma once
// Recovery of an interrupted installation from its record and the three directories it
// can leave (S the stage, V the version tree, Q the quarantine holding the displaced
// earlier tree), before the step runner resumes its operation:
//
//   phase                    S        Q                  V           outcome
//   preparing                empty/-  absent             any         remove S, undo
//   extracting or promoting  present  absent             any         remove S, undo
//   promoting                present  present (= prev)   any         keep V, Q back to V, remove S, undo
//   promoting or promoted    absent   any (proven)       sealed      promoted (so recorded): expose, finish
//   extracting               absent   absent             any         undo
//   promoting                absent   absent             not new     undo (an undo's end)
//   promoted                 any      any (= prev)       not sealed  keep V, remove S, remake
//   promoting                absent   present (= prev)   not sealed  keep V, remake
//   promoting                absent   absent             new, edited keep V, remake
//   anything else                                                    the inconsistency error
//
// "prev" is the version tree found before the installation, "new" the tree with the
// stage's identity, "sealed" a tree holding the sealed content (one copied anew is the same
// tree, and recorded by its new identity). Undo deletes the record and never touches bin;
// it leaves whatever stands at the version's name for the installation that follows, which
// takes it as it finds it (a tree with a receipt is put right, one without is taken only
// where it holds the download's bytes). Where the promoted tree is gone, changed or
// replaced, what stands at its name is kept whole (kept_paths.hpp) and the caller makes the
// tree anew from the download (remake_version_tree, artifact_installation.hpp), still
// promoted: once promoted, a stage stands only while a tree is being made anew, and is
// removed whole and made again.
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

enum class Recovery {
    promoted,  // the promoted tree is in place and proven: the caller exposes it and finishes
    undone,    // the installation was undone and its record deleted
    remake,    // the promoted tree is gone: the caller makes it anew (remake_version_tree)
};

Result<Recovery> recover_installation(InstallationState& state);

}  // namespace vss::core::software
