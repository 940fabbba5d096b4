#pragma once

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

// Runs each test inside a fresh temporary installation directory (the server serves from
// its working directory) and removes it afterwards.
class InstallationDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        old_dir_ = boost::filesystem::current_path();
        dir_ = boost::filesystem::temp_directory_path() /
               boost::filesystem::unique_path("tulf-%%%%-%%%%-%%%%");
        boost::filesystem::create_directories(dir_ / "Data");
        boost::filesystem::create_directories(dir_ / "lua");
        boost::filesystem::current_path(dir_);
    }
    void TearDown() override {
        boost::filesystem::current_path(old_dir_);
        boost::system::error_code ignored;
        boost::filesystem::remove_all(dir_, ignored);
    }

    boost::filesystem::path Path(const std::string& relative) const { return dir_ / relative; }

    void WriteFile(const std::string& relative, const std::string& content) const {
        boost::filesystem::create_directories(Path(relative).parent_path());
        std::ofstream(Path(relative).string(), std::ios::binary) << content;
    }

    std::string ReadFile(const std::string& relative) const {
        std::ifstream in(Path(relative).string(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    boost::filesystem::path old_dir_;
    boost::filesystem::path dir_;
};
