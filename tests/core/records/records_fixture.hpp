#pragma once
// A temporary state directory holding the metadata directory "forward", for the tests of
// held directories and the records file layer.

#include <stdexcept>
#include <string>

#include "core/records/held_directory.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::core::records {

struct MetadataFixture {
    testing::TempDir tmp;
    sys::UniqueFd parent;

    MetadataFixture() {
        testing::make_dirs(tmp.join("state/forward"));
        auto fd = sys::open(tmp.join("state"), O_RDONLY | O_DIRECTORY);
        if (!fd) throw std::runtime_error("open state");
        parent = std::move(*fd);
    }
    std::string path(const std::string& name) const { return tmp.join("state/forward/" + name); }
    Result<HeldDirectoryRef> hold(bool writable) const {
        auto dir = sys::open(tmp.join("state/forward"), O_RDONLY | O_DIRECTORY);
        if (!dir) throw std::runtime_error("open forward");
        return hold_metadata_directory(parent.get(), "forward", std::move(*dir), writable);
    }
};

}  // namespace vss::core::records
