#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace vss::testing {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vss-test-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    // Canonical, so tests compare against what the program prints for the path.
    path_ = std::filesystem::canonical(tmpl).string();
}

TempDir::~TempDir() { remove_tree(path_); }

std::string TempDir::join(std::string_view relative) const { return path_ + "/" + std::string(relative); }

void remove_tree(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    auto status = fs::symlink_status(path, ec);
    if (ec) return;
    if (fs::is_directory(status)) {
        ::chmod(path.c_str(), 0700);
        for (auto it = fs::directory_iterator(path, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            remove_tree(it->path().string());
        }
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

}  // namespace vss::testing
