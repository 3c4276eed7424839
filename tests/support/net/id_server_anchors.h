// Makes a test CA the program's ID-server trust anchors for the life of the object: its
// certificate in a file of a temporary folder, named by QUORVANE_TEST_RV_ANCHORS in this
// process (children started meanwhile inherit it).
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "support/net/test_ca.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quorvane::net::test {

class IdServerAnchors {
  public:
    explicit IdServerAnchors(const TestCa& ca)
        : path_(write(dir_.path() / "id-servers.pem", ca.pem)),
          env_("QUORVANE_TEST_RV_ANCHORS", path_.string()) {}

    const std::filesystem::path& path() const { return path_; }

  private:
    static std::filesystem::path write(std::filesystem::path path, const std::string& pem) {
        std::ofstream(path) << pem;
        return path;
    }
    quorvane::test::TempDir dir_;
    std::filesystem::path path_;
    quorvane::test::ScopedEnv env_;
};

}  // namespace quorvane::net::test
