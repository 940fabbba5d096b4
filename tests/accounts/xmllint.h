#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <sstream>
#include <string>
#include <vector>

// Reads account files back with an XML parser of another make, so that what is checked is the
// file itself and not the store's own reading of it.

inline int RunCommand(const std::string& command, std::string& output) {
    output.clear();
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        return -1;
    }
    char buffer[4096];
    size_t count;
    while ((count = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output.append(buffer, count);
    }
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool XmlWellFormed(const std::string& file) {
    std::string output;
    return RunCommand("xmllint --noout '" + file + "' 2>&1", output) == 0 && output.empty();
}

// The names of the element children of the node that xpath selects, in document order.
inline std::vector<std::string> XmlChildNames(const std::string& file, const std::string& xpath) {
    std::string output;
    RunCommand("echo 'ls " + xpath + "' | xmllint --shell '" + file + "'", output);
    // Element lines of the shell's listing start with "-", then a child count and the name.
    std::vector<std::string> names;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("/ > ", 0) == 0) {
            line.erase(0, 4);
        }
        if (line.rfind("-", 0) != 0) {
            continue;
        }
        std::istringstream fields(line);
        std::string type, children, name;
        fields >> type >> children >> name;
        names.push_back(name);
    }
    return names;
}

inline std::string XmlValue(const std::string& file, const std::string& xpath) {
    std::string output;
    RunCommand("xmllint --xpath 'string(" + xpath + ")' '" + file + "' 2>/dev/null", output);
    // xmllint ends what it prints with a line feed of its own.
    if (!output.empty() && output.back() == '\n') {
        output.pop_back();
    }
    return output;
}
