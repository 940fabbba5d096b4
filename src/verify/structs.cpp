/*
 * Prepares the inputs of a check. set_FileData turns a local path into a record with directory,
 * name, extension and a neighbouring ".sfv" file, and load_ini turns the domain's options into
 * Settings. set_rootpath then looks the record's directory up in the settings' list by plain text
 * comparison, which works because FixPath has ended both sides in "/". set_rootpath and
 * set_releasename read dirPath, so set_FileData has to come first.
 */
#include "verify/structs.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include "config/option_manager.h"
#include "config/option_table.h"

namespace fs = std::filesystem;

bool HasParentStep(const CStdStr& path) {
    return path.find("../") != CStdStr::npos || path.find("..\\") != CStdStr::npos;
}

void CStructs::FixPath(CStdStr& path) {
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
}

int CStructs::set_FileData(const CStdStr& path, File_Data* data) {
    if (path.empty()) {
        return 0;
    }
    *data = File_Data();
    try {
        const fs::path file(path.c_str());
        if (!fs::exists(file)) {
            data->status = SFD_NO_FILE;
            return data->status;
        }
        data->fileSize = fs::file_size(file);
        data->dirPath = file.parent_path().string();
        FixPath(data->dirPath);
        data->fileName = file.filename().string();
        const size_t dot = data->fileName.rfind('.');
        // The last dot counts: "a.tar.gz" gives ".gz", and ".profile" is all extension.
        if (dot != CStdStr::npos) {
            data->extension = data->fileName.substr(dot);
        }
        std::error_code error;
        for (fs::directory_iterator entry(data->dirPath.c_str(), error), end;
             !error && entry != end; entry.increment(error)) {
            // An entry's own error only skips that entry, while an error of the iterator ends the
            // scan.
            std::error_code entry_error;
            if (!entry->is_regular_file(entry_error) || entry_error) {
                continue;
            }
            const std::string name = entry->path().filename().string();
            // The size test keeps the subtraction from wrapping. The match is case-sensitive, and
            // the first hit in directory order wins.
            if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".sfv") == 0) {
                data->sfvPath = data->dirPath + name;
                break;
            }
        }
        if (data->sfvPath.empty()) {
            data->status = SFD_NO_SFV;
        }
    } catch (const std::exception&) {
        // The status reached so far stands.
    }
    return data->status;
}

int CStructs::load_ini(Settings* settings) {
    CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(m_domain));
    if (!options.valid()) {
        return 0;
    }
    *settings = Settings();
    settings->createMissing = options->GetOptionVal(DomainOption::SFV_Check_Create_Missing) != 0;
    settings->badFileMode = options->GetOptionVal(DomainOption::SFV_Check_Bad_File);
    const int progress = options->GetOptionVal(DomainOption::SFV_Check_Create_Progress);
    // One option feeds two fields: 0 gives mode 1 as a directory, 1 gives mode 1 without it, 2
    // gives mode 0.
    settings->progressMode = progress == 2 ? 0 : 1;
    settings->progressAsDir = progress == 0;
    std::vector<CStdStr> directories;
    options->GetSfvDirList(directories);
    for (CStdStr& directory : directories) {
        // Done before FixPath, or "d:\iso\" would end up as "d:/iso//" and match no directory.
        directory.Replace('\\', '/');
        FixPath(directory);
        settings->sfvDirs.push_back(directory);
    }
    return 0;
}

void CStructs::set_rootpath(Settings* settings, File_Data* data) {
    if (HasParentStep(data->dirPath)) {
        return;
    }
    for (size_t i = 0; i < settings->sfvDirs.size(); ++i) {
        // Only the listed directory itself matches, not one below it; otherwise rootIndex stays
        // -1.
        if (settings->sfvDirs[i] == data->dirPath) {
            data->rootIndex = static_cast<int>(i);
            return;
        }
    }
}

void CStructs::set_releasename(Settings* /*settings*/, File_Data* data) {
    data->recordPath = data->dirPath + kRecordFileName;
}
