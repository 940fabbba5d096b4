#pragma once

#include <functional>
#include <string>

#include "core/std_string.h"

// A note, in the domain's folder below Data, that a guest's upload is being written under a
// partial name beside its final one. A guest cannot continue an upload, and the account books
// nothing of it until it is whole: the start after a kill removes what the notes name (see
// g_RemoveLeftPartialUploads).
class CPartialUploadMark {
public:
    CPartialUploadMark() = default;
    // Notes partial, the file an upload of the domain writes; holds nothing when the note
    // cannot be made.
    CPartialUploadMark(const CStdStr& domain, const CStdStr& partial);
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

// Removes the partial upload files the notes of every domain name, and the notes; removed is
// called with the domain and the path of each file removed. Runs at the start, before any
// upload can begin.
void g_RemoveLeftPartialUploads(
    const std::function<void(const std::string& domain, const std::string& path)>& removed);
