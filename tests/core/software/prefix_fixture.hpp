#pragma once
// A temporary software prefix directory, open as a descriptor, for the tests of the
// prefix's records store; and the check of the one software inconsistency error.

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/error/provider_error.hpp"
#include "core/records/held_connection.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/software_error.hpp"
#include "core/software/software_records.hpp"
#include "core/sys/sys.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::core::software {

struct PrefixFixture {
    testing::TempDir tmp;
    std::string path = tmp.join("prefix");
    sys::UniqueFd fd;

    PrefixFixture() {
        testing::make_dirs(path);
        auto opened = sys::open(path, O_RDONLY | O_DIRECTORY);
        if (!opened) throw std::runtime_error("open prefix");
        fd = std::move(*opened);
    }
    int get() const { return fd.get(); }
    std::string metadata(const std::string& name = "") const {
        return path + "/.quarn-software" + (name.empty() ? "" : "/" + name);
    }
};

// "<id> <active> <outcome>" of each row of the operations table of the directory at
// `path`, in id order ("-" for null); none without a store.
inline std::vector<std::string> operation_rows_of(const std::string& path) {
    auto fd = open_prefix_directory(path);
    if (!fd) return {"no directory"};
    auto store = open_software_records(fd->get(), false);
    if (!store) return {"store refused"};
    if (!*store) return {};
    auto texts = records::query_texts(
        (*store)->db(), "SELECT id||' '||ifnull(active,'-')||' '||ifnull(outcome,'-') FROM operations ORDER BY id");
    return texts ? *texts : std::vector<std::string>{"query failed"};
}

// recovery_required: with the fixed message for a check that failed (`with_source` false or
// not given); for a system call that failed (`with_source` true), naming the step and its
// path, then the system's reason, which is also the source, or, where the call found no
// directory at a directory's name, the fixed message with the reason as source.
inline void expect_inconsistency(const ProviderError& error, std::optional<bool> with_source = std::nullopt) {
    EXPECT_EQ(error.kind, ProviderErrorKind::recovery_required);
    if (with_source.value_or(false) && error.message != SOFTWARE_INCONSISTENCY_MESSAGE) {
        ASSERT_TRUE(error.source) << error.message;
        EXPECT_TRUE(error.message.starts_with("cannot ")) << error.message;
        EXPECT_TRUE(error.message.ends_with(": " + *error.source)) << error.message;
        EXPECT_TRUE(error.source->ends_with(")") && error.source->find(" (os error ") != std::string::npos)
            << *error.source;
        return;
    }
    EXPECT_EQ(error.message, SOFTWARE_INCONSISTENCY_MESSAGE);
    if (with_source) {
        EXPECT_EQ(error.source.has_value(), *with_source) << error.source.value_or("");
    }
}

template <class T>
void expect_refused(const Result<T>& result, std::optional<bool> with_source = std::nullopt) {
    ASSERT_FALSE(result);
    expect_inconsistency(result.error(), with_source);
}

}  // namespace vss::core::software
