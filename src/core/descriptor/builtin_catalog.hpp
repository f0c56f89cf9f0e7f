#pragma once
// The setup catalog compiled into the program (written out when no catalog directory is
// found). Rows are (path relative to the catalog root, content), in writing order.

#include <span>
#include <string_view>

namespace vss::core {

struct CatalogRow {
    std::string_view path;
    std::string_view content;
};

std::span<const CatalogRow> builtin_catalog_rows();

}  // namespace vss::core
