/*
 * Ties a script's answer to the thread's record of failed saves, which is cleared before the
 * change and read after it.
 */
#include "script/save_watch.h"

#include "accounts/access_data_interface.h"
#include "core/xml_file.h"
#include "script/lua_args.h"

SaveWatch::SaveWatch() {
    g_ClearXmlSaveError();
    g_ClearStoreRefusal();
}

bool SaveWatch::failed() const { return g_XmlSaveError() != 0; }

CStdStr SaveWatch::refusal(const CStdStr& what) const {
    return what + " could not be stored: " + g_SaveErrorText(g_XmlSaveError()) + ".";
}

int SaveWatch::refuse(lua_State* state, const CStdStr& what) const {
    lua_pushboolean(state, 0);
    g_LuaPushText(state, refusal(what));
    return 2;
}

int g_SaveOrRefuse(lua_State* state, const CStdStr& what, const std::function<bool()>& change) {
    // Must be made before the change runs, since its constructor wipes the error that the refusal
    // names.
    const SaveWatch watch;
    if (!change()) {
        return watch.refuse(state, what);
    }
    lua_pushboolean(state, 1);
    return 1;
}
