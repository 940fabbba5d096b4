#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/std_string.h"

// The words of a configured command line: split at blanks and tabs, where double or single
// quotes group a run of text with blanks into one word (the quotes themselves are dropped).
std::vector<std::string> g_SplitCommandWords(const CStdStr& text);

// The argument vector of an event's program action: the program, then each word of the
// parameters, each expanded on its own, so that a value with blanks, quotes or ";" stays one
// argument and no shell ever reads it. Empty when the program is empty.
std::vector<std::string> g_ProgramArguments(const CStdStr& program, const CStdStr& parameters,
                                            const std::function<CStdStr(const CStdStr&)>& expand);

// Starts the program (looked up in PATH when it has no "/") with the arguments, with no
// descriptor beyond 0 to 2 inherited, and waits for it to end. False when it could not start.
bool g_RunProgram(const std::vector<std::string>& arguments);
