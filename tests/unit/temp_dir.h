// A temporary directory for one test, removed with everything in it afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kelo::testing {

// Makes a fresh directory at construction and removes it at destruction; copies are barred, so two
// objects never remove the same tree.
class TempDir {
public:
    TempDir() {
        // mkdtemp fills in the six X's in place inside the string's own buffer, creating the
        // directory mode 0700.
        std::string pattern = (std::filesystem::temp_directory_path() / "kelo-test.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        // Gives the owner full rights on the root again, in case a test took them away, so
        // remove_all can go in; errors go into ec, so the destructor never throws.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    [[nodiscard]] const std::filesystem::path &path() const { return path_; }
    // Gives a string, not a path, so it can be passed straight to APIs taking std::string.
    [[nodiscard]] std::string operator/(const std::string &rel) const { return (path_ / rel).string(); }

    // Writes a file (creating parent directories) and returns its path.
    std::string Write(const std::string &rel, const std::string &content) const {
        auto p = path_ / rel;
        std::filesystem::create_directories(p.parent_path());
        // A file already there is truncated and replaced.
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }

private:
    std::filesystem::path path_;
};

inline std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    // Streams the whole file in binary, so zero bytes and line ends come back unchanged.
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace kelo::testing
