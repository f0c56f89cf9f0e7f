/*
 * Builds the program's version line and usage text as strings from one descriptor; nothing is
 * printed and no state is kept. The usage text starts with the version line, so both show the same
 * name and version. After that, fixed prose in raw literals alternates with lines joined from
 * descriptor fields, and the maintenance commands are fetched from the protocol code. The order of
 * the appends is the order on screen.
 */
#include "cli/usage.hpp"

#include "protocol/argv/maintenance_command.hpp"

namespace vss::cli {

std::string version_line(const core::HarnessDescriptor& d) {
    std::string out(d.program_name);
    out += ' ';
    out += d.program_version;
    out += '\n';
    return out;
}

std::string usage_text(const core::HarnessDescriptor& d) {
    std::string out = version_line(d);
    // Turns a descriptor field into an owned string, because the `+` chains below join strings and
    // literals, not string views.
    auto s = [](std::string_view v) { return std::string(v); };
    // A raw literal prints its line breaks and leading spaces exactly as typed, so indenting its
    // lines to match the code would change the output.
    out += R"(An olvo installation component; use the olvo CLI for user workflows.
Direct commands below are provider integration and maintenance interfaces.

)";
    out += "Configures " + s(d.display_name) + " (" + s(d.vendor) + ") in a caller-named target directory.\n";
    out += "Documented configuration home: " + s(d.documented_home) + " (" + s(d.home_variable) + ")\n";
    // The line break right after the opening parenthesis yields the blank line before the command
    // list, as the line above has already ended itself.
    out += R"(
Provider commands (olvo protocol v3):
  provider-info
  status            --target <dir> --json
  validate-bundle   --target <dir> --json --bundle <path> ...
  plan-operation    --target <dir> --json --operation <op> ...
  apply-operation   --target <dir> --json --plan <path> --plan-digest <d> ...
  recover-operation --target <dir> --json
  launch            --target <dir> --prefix <dir> --json [-- <args>]

)";
    out += "This build also installs " + s(d.display_name) + " itself. Those operations take a\n";
    // Starts with text right after the parenthesis, since it continues the sentence whose line was
    // ended just before.
    out += R"(`--prefix` for the program, distinct from the `--target` that holds
its configuration, and the bytes are fetched between planning and
applying by whoever holds the network:

  plan-operation  --operation software_install --target <dir> --prefix <dir> ...
  apply-operation --prefix <dir> --software-artifact <file> ...

Maintenance and compatibility commands:
)";
    out += protocol::maintenance_usage_lines();
    out += R"(
`software` reads the program directory and `rollback` points the
command back at a version already in it -- installing a new one leaves
the old tree in place and moves only the command. Both need no network,
which is why they are commands you type; install and update need bytes
fetched between planning and applying, so they stay on the wire above.

)";
    // The sentence runs on into the literal below, so the two must be edited together.
    out += "`adopt` takes over a target still carrying " + s(d.legacy_stamp_file_name) + ",\n";
    out += R"(written by the estate that came before this one. It is a command you
type, never something install does behind you, and it deletes nothing.

Every one takes an explicit --target, and the two program commands an
explicit --prefix. There is no default: a change aimed at a guessed
path is a change aimed at someone else's state. `rollback` names its
version for the same reason -- there is no record of which was
previous, only what is on disk.

A backup is captured before every change, so `restore` always has
something to return to. The pool rolls, so a long series of changes
eventually evicts the oldest: `hold` keeps one until `release` lets
it go, which is how a baseline survives more captures than the pool.
Over the wire a bundle arrives with install or replace, and this
build applies it; this human surface refuses bundles and reads
setups from its own catalog.
)";
    return out;
}

}  // namespace vss::cli
