/*
 * Lists, loads, stores and deletes the groups of a domain, each from its own XML file. Loading and
 * storing walk one shared field table for the plain values and the member list, then hand folders,
 * address rules and file masks to the block helpers. Finding, writing and deleting the file itself
 * goes through the helpers that take kGroupFile. A loaded group has to carry the name it was asked
 * for by, so the name inside a file and the name of the file must agree.
 */
#include <exception>
#include <vector>

#include <tinyxml.h>

#include "accounts/access_xml_data.h"
#include "accounts/account_file_blocks.h"
#include "config/domain_log.h"
#include "core/name_validation.h"

namespace {

// The group file below GROUP after Group_Name, in file order; the three blocks follow them.
const std::vector<CAccountField<CGroup>>& GroupFields() {
    // LoadGroup and StoreGroup both use this table, so renaming an element here makes the values
    // already stored under the old name go unread. The third entry is the fallback handed to the
    // number and switch readers. The fourth names the inner element and matters for lists alone:
    // each member becomes a User element holding one User_Name.
    static const std::vector<CAccountField<CGroup>> fields = {
        {"User", &CGroup::User, 0, "User_Name"},
        {"Max_Download_Speed_Group", &CGroup::Max_Download_Speed_Group, 0, nullptr},
        {"Max_Upload_Speed_Group", &CGroup::Max_Upload_Speed_Group, 0, nullptr},
        {"Max_Download_Speed_Per_Session", &CGroup::Max_Download_Speed_Per_Session, 0, nullptr},
        {"Max_Upload_Speed_Per_Session", &CGroup::Max_Upload_Speed_Per_Session, 0, nullptr},
        {"Max_Download_Speed_Per_User", &CGroup::Max_Download_Speed_Per_User, 0, nullptr},
        {"Max_Upload_Speed_Per_User", &CGroup::Max_Upload_Speed_Per_User, 0, nullptr},
        {"Connection_Timeout", &CGroup::Connection_Timeout, 0, nullptr},
        {"NoDataTransfer_Timeout", &CGroup::NoDataTransfer_Timeout, 0, nullptr},
        {"Group_Max_Session", &CGroup::Group_Max_Session, 0, nullptr},
        {"Group_Per_Ip_Max_Session", &CGroup::Group_Per_Ip_Max_Session, 0, nullptr},
        {"Max_Session_For_User", &CGroup::Max_Session_For_User, 0, nullptr},
        {"Max_Session_Per_Ip_For_User", &CGroup::Max_Session_Per_Ip_For_User, 0, nullptr},
        {"Hiden_File_Show", &CGroup::Hiden_File_Show, 0, nullptr},
        {"Send_Message", &CGroup::Send_Message, 0, nullptr},
        {"Total_Receive_Bytes", &CGroup::Total_Receive_Bytes, 0, nullptr},
        {"Total_Send_Bytes", &CGroup::Total_Send_Bytes, 0, nullptr},
        {"Login_Count", &CGroup::Login_Count, 0, nullptr},
        {"File_Download", &CGroup::File_Download, 0, nullptr},
        {"File_Upload", &CGroup::File_Upload, 0, nullptr},
        {"Failed_Download", &CGroup::Failed_Download, 0, nullptr},
        {"Failed_Upload", &CGroup::Failed_Upload, 0, nullptr},
    };
    return fields;
}

// Group names are listed as their files name them; loading checks them.
bool GroupListed(const CStdStr& /*name*/) { return true; }

}  // namespace

int CAccess_XML_Data::GetGroupList(const CStdStr& domain, CStdStr& list) {
    list.clear();
    try {
        if (!g_DirValid(domain, ACCOUNT_GROUPS_FOLDER)) {
            return 0;
        }
        // GroupListed accepts each name, so the count returned and the lines in the list match as
        // long as the listing runs to its end.
        return g_ListAccountFiles(g_AccountFolderPath(domain, ACCOUNT_GROUPS_FOLDER), list,
                                  GroupListed);
    } catch (const std::exception&) {
        return 0;
    }
}

int CAccess_XML_Data::GetGroupListPage(const CStdStr& domain, CStdStr& list, int /*page*/) {
    // Any page number is answered with the whole list, so a caller that joins several pages gets
    // the names repeated.
    return GetGroupList(domain, list);
}

void CAccess_XML_Data::GetGroupPageCount(int& count, int& pages, const CStdStr& /*domain*/) {
    // Both stay zero whatever the domain holds; the number of groups is the return value of
    // GetGroupList.
    count = 0;
    pages = 0;
}

bool CAccess_XML_Data::LoadGroup(const CStdStr& domain, const CStdStr& group_name, CGroup& group) {
    try {
        TiXmlDocument doc;
        // The element belongs to doc, so doc has to live until the last read below.
        const TiXmlElement* element = ReadAccountFile(doc, domain, kGroupFile, group_name);
        if (!element) {
            return false;
        }
        // The caller's group may come in with a name; clearing it keeps that old name from passing
        // the check below for a file that has none.
        if (!g_ReadTextElement(*element, "Group_Name", group.Group_Name)) {
            group.Group_Name.clear();
        }
        // Sales.xml may say "sales" inside, but a copy of it saved as Support.xml is refused. By
        // then group.Group_Name has already been overwritten, so the record is not to be used
        // after false.
        if (group.Group_Name.CompareNoCase(group_name) != 0) {
            return false;
        }
        // Values the file lacks stay as the caller passed them, and list entries are appended.
        // Loading twice into one CGroup would double its members, so pass a fresh one, as
        // InitDatabase does.
        g_ReadAccountFields(*element, group, GroupFields());
        // With true, folders without a path are kept too, and a later store writes them back.
        g_ReadDirectoryBlocks(*element, group.Folder, true);
        g_ReadAddressRuleBlocks(*element, group.Blocked_Ip);
        g_ReadFileMaskBlocks(*element, group.File_Mask);
        return true;
    } catch (const std::exception&) {
        // An absent file or a name that does not match returns false above without a log line; an
        // exception is logged here.
        AddToDomainLog(g_AccountMessage("Failed to load group: %s", group_name),
                       DOMAIN_LOG_FILE_ERROR);
        return false;
    }
}

bool CAccess_XML_Data::StoreGroup(const CStdStr& domain, const CStdStr& group_name,
                                  const CGroup& group, int /*operation*/,
                                  const CStdStr& /*member*/) {
    // The operation and the member are ignored: the group is written whole each time, so the
    // caller must pass it complete, not just the part that changed.
    return StoreAccountFile(
        domain, kGroupFile, group_name,
        [&group](TiXmlElement& element) {
            // The file is named after group_name but this element takes group.Group_Name; if they
            // differ in more than case, LoadGroup refuses the file afterwards.
            g_AppendTextElement(element, "Group_Name", group.Group_Name);
            g_WriteAccountFields(element, group, GroupFields());
            g_WriteSharedBlocks(element, group);
        },
        "Failed to Store group: %s");
}

bool CAccess_XML_Data::DeleteGroup(const CStdStr& domain, const CStdStr& group_name) {
    return DeleteAccountFile(domain, kGroupFile, group_name, "Failed to delete group: %s");
}

bool CAccess_XML_Data::UpdateGroup(const CStdStr& domain, const CStdStr& group_name,
                                   const CGroup& group) {
    // Updating and storing are the same whole write, so fields missing from group are not merged
    // in from the old file.
    return StoreGroup(domain, group_name, group, STORE_GROUP_WHOLE, CStdStr());
}
