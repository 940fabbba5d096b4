#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>
#include <boost/filesystem.hpp>

#include "support/installation_dir.h"
#include "verify/structs.h"

// A release directory of its own for every test, with helpers that write files and the SFV
// lines that describe them.
class ReleaseTest : public ::testing::Test {
public:
    static std::string Hex(uint32_t crc) {
        char text[9];
        std::snprintf(text, sizeof text, "%08X", crc);
        return text;
    }

    static uint32_t Crc(const std::string& content) {
        return static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(content.data()),
                                           static_cast<uInt>(content.size())));
    }

    // "name CRC\r\n", the line an SFV tool writes for the content.
    static std::string SfvLine(const std::string& name, const std::string& content) {
        return name + " " + Hex(Crc(content)) + "\r\n";
    }

protected:
    void SetUp() override {
        root_ = boost::filesystem::temp_directory_path() /
                boost::filesystem::unique_path("tulf-verify-%%%%-%%%%-%%%%");
        boost::filesystem::create_directories(root_ / "release");
        dir_ = (root_ / "release").string() + "/";
    }

    void TearDown() override {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(root_, ignored);
    }

    std::string Path(const std::string& name) const { return dir_ + name; }
    void Write(const std::string& name, const std::string& content) const {
        InstallationFiles::WriteFile(Path(name), content);
    }
    std::string Read(const std::string& name) const {
        return InstallationFiles::ReadFile(Path(name));
    }
    bool Exists(const std::string& name) const { return boost::filesystem::exists(Path(name)); }

    // The names in the release directory, sorted.
    std::vector<std::string> Entries() const {
        std::vector<std::string> names;
        for (const auto& entry : boost::filesystem::directory_iterator(dir_)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // A record for the file as set_FileData and the driver's path steps leave it.
    File_Data Record(const std::string& name) const {
        File_Data data;
        data.fileName = name;
        data.dirPath = dir_;
        const size_t dot = name.rfind('.');
        data.extension = dot == std::string::npos ? std::string() : name.substr(dot);
        data.sfvPath = Path("release.sfv");
        data.recordPath = Path(kRecordFileName);
        data.rootIndex = 0;
        return data;
    }

    boost::filesystem::path root_;
    std::string dir_;
};
