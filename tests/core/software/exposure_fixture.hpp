#pragma once
// A prefix with two installed version trees, "1.0.49" and "1.0.52", each holding an
// executable "vesk" with bytes of its own, for the tests of what `bin` exposes.

#include <gtest/gtest.h>

#include <string>

#include "core/digest/sha256.hpp"
#include "core/software/exposure_manifest.hpp"
#include "core/software/prefix_fixture.hpp"
#include "core/sys/sys.hpp"
#include "support/files.hpp"

namespace vss::core::software {

inline const std::string OLD_VERSION = "1.0.49";
inline const std::string NEW_VERSION = "1.0.52";

struct ExposurePrefix : PrefixFixture {
    ExposurePrefix() {
        for (const std::string& version : {OLD_VERSION, NEW_VERSION}) {
            testing::make_dirs(path + "/" + version);
            testing::write_file(executable(version), executable_bytes(version), 0755);
        }
    }
    static std::string executable_bytes(const std::string& version) { return "#!/bin/sh\necho vesk " + version + "\n"; }
    std::string executable(const std::string& version) const { return path + "/" + version + "/vesk"; }
    std::string bin(const std::string& name = "") const { return path + "/bin" + (name.empty() ? "" : "/" + name); }
    std::string command_path() const { return bin("vesk"); }
    // `bin` exposing `version` as a completed switch leaves it.
    void expose_by_hand(const std::string& version) const {
        testing::make_dirs(bin());
        testing::make_symlink(executable(version), bin("vesk"));
        testing::write_file(bin(".vesk.version"), version, 0600);
        testing::write_file(bin(".vesk.manifest.json"), manifest_bytes(version), 0600);
    }
    std::string manifest_bytes(const std::string& version) const {
        return encode_exposure_manifest(ExposureManifest{1, version, version + "/vesk",
                                                         sha256_of(executable_bytes(version))});
    }
    static std::string sha256_of(const std::string& bytes) { return sha256_digest_text(bytes); }
};

}  // namespace vss::core::software
