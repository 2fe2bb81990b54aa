// A directory of listed files for tests that need a checksum list the tool accepts.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/text/checksum_entry.h"
#include "kelo/checksum.h"
#include "sim/appliance/appliance.h"
#include "unit/temp_dir.h"

namespace e2e {

using Files = std::map<std::string, std::string>;

// A directory of the host with the files and their checksum list, made by the same
// cksum the appliance runs and sampled at random offsets.
class ListedDir {
  public:
    ListedDir(const Files &files, const std::vector<std::string> &listed) {
        for (const auto &[name, content] : files) dir_.Write(name, content);
        std::vector<KELOChecksumEntry> entries(listed.size());
        for (size_t i = 0; i < listed.size(); ++i) {
            int rc =
                kelo::ChecksumEntryMakeWith(sim::DefaultCksumProgram().c_str(), dir_.path().c_str(),
                                            listed[i].c_str(), &entries[i]);
            if (rc != 0) throw std::runtime_error("cannot list " + listed[i]);
            char line[512];
            KELOChecksumEntryFormat(&entries[i], line, sizeof line);
            lines_[listed[i]] = line;
        }
        if (KELOChecksumListWrite(dir_.path().c_str(), entries.data(),
                                  static_cast<int>(entries.size()), 0) != 0)
            throw std::runtime_error("cannot write the list");
    }
    [[nodiscard]] std::string Path() const { return dir_.path().string(); }
    [[nodiscard]] const std::string &Line(const std::string &name) { return lines_[name]; }

  private:
    kelo::testing::TempDir dir_;
    std::map<std::string, std::string> lines_;
};

}  // namespace e2e
