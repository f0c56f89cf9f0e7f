// Prints the release table compiled into this program, one value a line: "<path> <value>",
// texts as the hexadecimal digits of their bytes, numbers in decimal.
#include <cstdio>
#include <string>
#include <string_view>

#include "core/descriptor/release_table.hpp"

namespace {

// Hexadecimal keeps a space or line break in a text from upsetting the one-value-a-line form:
// "1.0" prints as 312e30. The loop takes unsigned char because a negative char would widen to int
// and print as ffffffe9 instead of e9.
void print_text(const std::string& path, std::string_view text) {
    std::printf("%s ", path.c_str());
    for (unsigned char c : text) std::printf("%02x", c);
    std::printf("\n");
}

// A row is named by its release and its index from 0, so the second current row gives
// "current.1.url"; reordering the table changes the names.
void print_rows(const std::string& release, std::span<const vss::core::PlatformArtifact> rows) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string row = release + "." + std::to_string(i) + ".";
        print_text(row + "platform", rows[i].platform);
        print_text(row + "url", rows[i].url);
        print_text(row + "sha256", rows[i].sha256);
        print_text(row + "entry_point", rows[i].entry_point);
        std::printf("%sbyte_length %llu\n", row.c_str(), static_cast<unsigned long long>(rows[i].byte_length));
        std::printf("%sarchive %u\n", row.c_str(), static_cast<unsigned>(rows[i].archive));
    }
}

}  // namespace

int main() {
    const vss::core::ReleaseTable& table = vss::core::release_table();
    print_text("current.version", table.current.version);
    print_text("current.command", table.current.command);
    // Tells only whether it is set, not its value.
    std::printf("current.delivered_by %s\n", table.current.delivered_by ? "set" : "none");
    print_rows("current", table.current.artifacts);
    // The previous release is optional, and its absence gets a line of its own.
    if (table.previous) {
        print_text("previous.version", table.previous->version);
        print_rows("previous", table.previous->artifacts);
    } else {
        std::printf("previous none\n");
    }
    return 0;
}
