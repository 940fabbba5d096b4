#pragma once

#include <cstddef>
#include <string>

#include <boost/interprocess/allocators/allocator.hpp>
#include <boost/interprocess/containers/string.hpp>
#include <boost/interprocess/containers/vector.hpp>
#include <boost/interprocess/managed_shared_memory.hpp>

// The shared-memory exchange between the server and the search program: the server creates
// the segment and fills the query, the index directory and the allowed directories; the
// program adds the result. Both sides are built against these types.
namespace search_segment {

namespace bip = boost::interprocess;

using SegmentManager = bip::managed_shared_memory::segment_manager;
using CharAllocator = bip::allocator<char, SegmentManager>;
using String = bip::basic_string<char, std::char_traits<char>, CharAllocator>;
using StringAllocator = bip::allocator<String, SegmentManager>;
using StringVector = bip::vector<String, StringAllocator>;

// The name a search uses unless it is given its own; each server search passes the name of its
// private segment as the program's one argument.
inline constexpr const char kDefaultName[] = "SearchSharedMemory";
inline constexpr std::size_t kSize = 65536;

inline constexpr const char kQuery[] = "Query";
inline constexpr const char kIndexDir[] = "IndexDir";
inline constexpr const char kAllowDirs[] = "AllowDirVector";
inline constexpr const char kResult[] = "Result";

// An allowed entry is the local directory, this separator and its virtual path.
inline constexpr const char kPathSeparator[] = "||";

}  // namespace search_segment
