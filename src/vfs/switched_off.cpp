/*
 * Tells whether a feature is turned off by its server option and supplies the texts for refusing
 * it. The functions find their row in one table through RowOf, so the option tested and the
 * wording always belong together.
 */
#include "vfs/switched_off.h"

#include "config/option_table.h"
#include "vfs/server_options.h"

namespace {

struct SwitchedOffRow {
    SwitchedOff what;
    int option;
    const char* option_name;
    const char* request;
    const char* reply;
    const char* page_label;
};

// Rows are matched by their first field, so order matters only for the first one, which also
// answers for a value without a row.
const SwitchedOffRow kRows[] = {
    {SwitchedOff::FileTimes, GlobalOption::EnableMFMT, "EnableMFMT", "Setting file times",
     "Setting file times is turned off on this server.", "Allow changes of file times"},
    {SwitchedOff::FileModes, GlobalOption::EnableChmod, "EnableChmod", "Changing file modes",
     "Changing file modes is turned off on this server.", "Allow permission changes"},
};

const SwitchedOffRow& RowOf(SwitchedOff what) {
    for (const SwitchedOffRow& row : kRows) {
        if (row.what == what) {
            return row;
        }
    }
    return kRows[0];
}

}  // namespace

// The option is read on each call, so no earlier answer is kept here.
bool g_IsSwitchedOff(SwitchedOff what) { return ServerOptionVal(RowOf(what).option) == 0; }

const char* g_SwitchedOffReply(SwitchedOff what) { return RowOf(what).reply; }

CStdStr g_SwitchedOffLogLine(SwitchedOff what, const CStdStr& user) {
    const SwitchedOffRow& row = RowOf(what);
    return CStdStr(row.request) + " was refused to user " + user + ": the server option " +
           row.option_name + " is 0 (\"" + row.page_label +
           "\" under Options > Server > Features). Logged once a session.";
}
