#pragma once

#include <functional>
#include <string>

#include "core/std_string.h"

// A note, in the domain's folder below Data, that a guest's upload through an upload link is
// being written under a partial name beside its final one. A guest cannot continue an upload,
// and the account books nothing of it until it is whole: the start after a kill removes what
// the notes name (see g_RemoveLeftPartialUploads). A note is named after the link's owner and
// holds one line, the partial file's path.
class CPartialUploadMark {
public:
    CPartialUploadMark() = default;
    // Notes partial, the file an upload through an upload link of owner's writes; holds nothing
    // when the note cannot be made.
    CPartialUploadMark(const CStdStr& domain, const CStdStr& owner, const CStdStr& partial);
    ~CPartialUploadMark();
    CPartialUploadMark(CPartialUploadMark&& other) noexcept;
    CPartialUploadMark& operator=(CPartialUploadMark&& other) noexcept;
    CPartialUploadMark(const CPartialUploadMark&) = delete;
    CPartialUploadMark& operator=(const CPartialUploadMark&) = delete;

    bool Holds() const { return !m_strNote.empty(); }
    // The file took its final name, or went: the note goes.
    void Release();

    // The folder of the domain's notes.
    static std::string FolderOf(const std::string& domain);

private:
    std::string m_strNote;
};

// A name a partial upload file has: ".NAME.upload-XXXXXX", or ".upload-XXXXXX" where the
// name did not fit.
bool g_IsPartialUploadName(const std::string& name);

// What the start asks of the domains while it follows the notes a kill left.
struct PartialUploadSweep {
    // Whether the folder of Data is a domain of this server; the notes of any other folder are
    // left as they are.
    std::function<bool(const std::string& folder)> is_domain;
    // The home or mounted folder of the owner's account in the domain that holds path, as a
    // local path; empty when no folder of the account holds it.
    std::function<std::string(const std::string& domain, const std::string& owner,
                              const std::string& path)>
        account_folder;
    // The partial file at path, which a note of the domain named, was removed.
    std::function<void(const std::string& domain, const std::string& path)> removed;
    // The note was not followed, for the reason why (a clause); nothing it names was touched.
    std::function<void(const std::string& folder, const std::string& note, const std::string& why)>
        refused;
};

// Removes the partial upload files the notes of every domain name, and the notes. Only a
// regular file with a partial upload's name goes, in a folder of the note's owner reached below
// that folder with no ".." step and no symbolic link; every removal and every note not followed
// is reported. Runs at the start, before any upload can begin.
void g_RemoveLeftPartialUploads(const PartialUploadSweep& sweep);
