/*
 * Reads an option from the server-wide store once that exists, and from the built-in table until
 * then.
 */
#include "vfs/server_options.h"

#include "config/global_option_manager.h"
#include "config/option_table.h"
#include "core/global_function.h"

int ServerOptionVal(int index) {
    if (CSingletonBase<CGlobalOptionManager>::exists()) {
        return CGlobalOptionManager::instance()->GetOptionVal(index);
    }
    // The range test must precede the table access. Numbers are served only from rows of type 1,
    // texts below only from type 0; others give 0 or an empty text.
    if (index < 0 || index >= GLOBAL_OPTIONS_NUM || m_Global_Options[index].Type != 1) {
        return 0;
    }
    return g_StrToInt(m_Global_Options[index].Default, 0);
}

CStdStr ServerOptionStr(int index) {
    if (CSingletonBase<CGlobalOptionManager>::exists()) {
        return CGlobalOptionManager::instance()->GetOptionStr(index);
    }
    if (index < 0 || index >= GLOBAL_OPTIONS_NUM || m_Global_Options[index].Type != 0) {
        return CStdStr();
    }
    return m_Global_Options[index].Default;
}
