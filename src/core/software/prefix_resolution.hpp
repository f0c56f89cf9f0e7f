#pragma once
// The prefix a software command acts on, resolved once from the text the caller gave, as a
// target is: every software command (planning, apply and cancel, launch, `software`,
// `rollback`) acts on the resolved prefix, and below it nothing is followed.

#include <string>

namespace vss::core::software {

// A directory reached through links (the last component a link to a directory, with or
// without a trailing "/", or links above it) is named by its canonical path. A prefix not
// made yet is named below its parent's canonical path. Anything else (a link leading
// nowhere or to no directory, a file, a name that cannot be resolved) keeps the text as
// given, for the steps that reach it to refuse as they would. Nothing is opened or changed.
std::string resolve_software_prefix(const std::string& text);

}  // namespace vss::core::software
