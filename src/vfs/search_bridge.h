#pragma once

#include <string>
#include <vector>

#include "core/std_string.h"

// The server's side of the full-text search: hands the query and the directories a user may
// search to the program "Search" of the installation directory through a shared-memory segment,
// runs it and reads its answer. Each instance owns a segment of its own, created for the owner
// only, so searches running at the same time never see each other's data.
class FullTextSearch {
public:
    FullTextSearch();
    // Removes the segment.
    ~FullTextSearch();
    FullTextSearch(const FullTextSearch&) = delete;
    FullTextSearch& operator=(const FullTextSearch&) = delete;

    // Allowed entries are "local directory||virtual path". Blocks until the program ends; the
    // answer is the program's result text unchanged, or empty when there is none or the
    // exchange failed.
    CStdStr search(std::vector<CStdStr> allowed, CStdStr query);

    const std::string& SegmentName() const { return m_segmentName; }

private:
    std::string m_segmentName;
};
