/*
 * Pins the XML directory listing as exact text, from the XML declaration to the closing tag,
 * against expected documents put together from small builders. Open supplies the head with the
 * current path, Row one entry, and a tail closes the document with the quota and read-right
 * fields. A second test covers answers without rows and tells a written document from an untouched
 * output string. The last one parses the answer instead, since it asks whether odd names can break
 * the structure.
 */
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "core/md5_sum.h"
#include "vfs/listing_fixture.h"

namespace {

const char kHead[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n<alldata><nowdir><![CDATA[";
// The ending for a user who has no quota and may read; the cases that differ spell out their own.
const char kTail[] =
    "</dirdata>\r\n<nowquota>0</nowquota>\r\n<maxquota>0</maxquota>\r\n"
    "<readfile>1</readfile>\r\n</alldata>\r\n";

class WebXmlListing : public ListingTest {
protected:
    // kind_size comes with its dir and size elements already built. Marks such as {u}, {g} and {d}
    // stay in the text at this point; the virtual rows below go through Fill before they are
    // compared.
    static std::string Row(const std::string& perm, const std::string& kind_size,
                           const std::string& links, const std::string& date,
                           const std::string& name, const std::string& key = "1") {
        return "<rowdata><perm>" + perm + "</perm>" + kind_size + "<group> " + links +
               " {u} {g} </group><date>" + date + "</date><name><![CDATA[" + name +
               "]]></name><md5>" + key + "</md5></rowdata>\r\n";
    }

    static std::string Open(const std::string& nowdir) {
        return kHead + nowdir + "]]></nowdir>\r\n<dirdata>\r\n";
    }

    // The text of an element's children, CDATA sections joined.
    static std::string TextOf(const TiXmlElement* element) {
        std::string text;
        // A null element skips the loop and gives "". Text holding "]]>" has to be split over
        // several CDATA sections, so reading the first child alone would return only part of it.
        for (const TiXmlNode* child = element ? element->FirstChild() : nullptr; child;
             child = child->NextSibling()) {
            if (child->ToText()) {
                text += child->ToText()->Value();
            }
        }
        return text;
    }
};

TEST_F(WebXmlListing, GoldenDocumentOfTheRoot) {
    AddListingUser("alice", true);
    const std::string year = std::to_string(ThisYear());
    const std::string dir = "<dir>1</dir><size>0</size>";
    // Keyed by entry name, because a filesystem promises no order. Only a.JPG has a key built from
    // its full path; the other rows keep the default "1".
    const std::string rows = InDirectoryOrder(
        Home(),
        {
            {"notes.txt", Row("-rw-r--r--", "<dir>0</dir><size>12</size>", "1",
                              year + "-06-10 21:00:00", "notes.txt")},
            {"a.JPG", Row("-rw-------", "<dir>0</dir><size>3</size>", "1", "2023-03-05 23:07:09",
                          "a.JPG", MD5Sum(CStdStr(Home("a.JPG"))).GetHash())},
            {"my file.txt", Row("-rw-r--r--", "<dir>0</dir><size>1</size>", "1",
                                "2021-07-04 10:02:03", "my%20file.txt")},
            {".profile", Row("-rw-r--r--", "<dir>0</dir><size>1</size>", "1", "2021-07-04 10:02:03",
                             ".profile")},
            {"link-to-pub", Row("lrwxrwxrwx", dir, "1", "2023-03-05 23:07:09", "link-to-pub")},
            {"pub", Row("drwxr-xr-x", dir, "{d}", "2023-03-05 23:07:09", "pub")},
        });
    // Virtual folders come after the real entries, music before docs.
    const std::string virtual_rows =
        Fill(Row("drwxr-x---", dir, "{d}", "2023-01-01 08:59:59", "music") +
             Row("drwxr-xr-x", dir, "{d}", "2020-02-29 19:20:30", "docs"));
    // The old text shows whether the call replaces the output or appends to it.
    CStdStr out = "previous";
    ASSERT_EQ(Files().GetDirectoryListXML("alice", "/", "/", out, false), 1);
    EXPECT_EQ(out, Open("/") + rows + virtual_rows + kTail);
    // The expected row uses the same MD5Sum, so two empty hashes would match each other; the
    // length check rules that out.
    EXPECT_EQ(MD5Sum(CStdStr(Home("a.JPG"))).GetHash().size(), 32u);

    // The same directory asked for another way shows the request's own current path.
    ASSERT_EQ(Files().GetDirectoryListXML("alice", "/", "-la /", out, true), 1);
    EXPECT_EQ(out, Open("-la%20%2F") + rows + virtual_rows + kTail);
}

TEST_F(WebXmlListing, ShortAndEmptyDocuments) {
    AddListingUser("alice", true);
    AddListingUser("nolist", true, "R");
    AddUser("noread", {Folder(Home(), "", true, "L")});
    {
        CUser user;
        ASSERT_TRUE(Users().GetUserCopy("alice", user, false));
        user.EnableQuota = true;
        user.CurrentQuota = 5;
        user.MaxQuota = 1000;
        Users().AddUser(user);
    }
    const std::string quota = "<nowquota>5</nowquota>\r\n<maxquota>1000</maxquota>\r\n";
    struct Case {
        const char* name;
        const char* user;
        std::string path;
        int result;
        std::string text;
    };
    // The result alone does not tell what was written: -1 comes with a short document lacking
    // readfile when listing is denied, but leaves the output alone for an unknown user. A file or
    // a wildcard path still gives 1 with no rows, while a missing path gives -2.
    const std::vector<Case> rows = {
        {"no listing right", "nolist", "/pub", -1,
         Open("/pub") + "</dirdata>\r\n<nowquota>0</nowquota>\r\n<maxquota>0</maxquota>\r\n"
                        "</alldata>\r\n"},
        {"an empty directory with the quota", "alice", "/pub", 1,
         Open("/pub") + "</dirdata>\r\n" + quota + "<readfile>1</readfile>\r\n</alldata>\r\n"},
        {"a file is no directory", "alice", "/notes.txt", 1,
         Open("/notes.txt") + "</dirdata>\r\n" + quota +
             "<readfile>1</readfile>\r\n</alldata>\r\n"},
        {"wildcards are no filter here", "alice", "/*.txt", 1,
         Open("/*.txt") + "</dirdata>\r\n" + quota + "<readfile>1</readfile>\r\n</alldata>\r\n"},
        {"no read right", "noread", "/pub", 1,
         Open("/pub") + "</dirdata>\r\n<nowquota>0</nowquota>\r\n<maxquota>0</maxquota>\r\n"
                        "<readfile>0</readfile>\r\n</alldata>\r\n"},
        {"a missing path", "alice", "/nothere", -2, "previous"},
        {"an unknown user", "nobody", "/", -1, "previous"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CStdStr out = "previous";
        EXPECT_EQ(Files().GetDirectoryListXML(row.user, "/", row.path, out, false), row.result);
        EXPECT_EQ(out, row.text);
    }
}

// Names that hold the end of a CDATA section stay inside their elements.
TEST_F(WebXmlListing, CdataEndsInNamesCannotInject) {
    // Written out unescaped, this name would close its CDATA section, add an element and open a
    // new section, leaving XML that may still parse. Hence the search for an injected element
    // besides the parse check.
    const std::string odd = "a]]><injected><![CDATA[b";
    MakeDirWithMode(Home(odd), 0755, Utc(2021, 7, 4, 1, 2, 3));
    WriteFile(Home(odd + "/f]]>.txt"), "f");
    MakeDirs(Tree("v"));
    AddUser("alice",
            {Folder(Home(), "", true, "RL"), Folder(Tree("v"), "/" + odd + "/v]]>x", false, "RL")});
    CStdStr out;
    ASSERT_EQ(Files().GetDirectoryListXML("alice", "/", "/" + odd, out, false), 1);
    TiXmlDocument document;
    document.Parse(out.c_str());
    ASSERT_FALSE(document.Error()) << document.ErrorDesc() << "\n" << out;
    const TiXmlElement* root = document.RootElement();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->FirstChildElement("injected"), nullptr);
    EXPECT_EQ(TextOf(root->FirstChildElement("nowdir")), "/" + odd);
    std::vector<std::string> names;
    for (const TiXmlElement* row = root->FirstChildElement("dirdata")->FirstChildElement("rowdata");
         row; row = row->NextSiblingElement("rowdata")) {
        EXPECT_EQ(row->FirstChildElement("injected"), nullptr);
        names.push_back(TextOf(row->FirstChildElement("name")));
    }
    // The real file's name arrives percent-encoded, while the virtual folder's name arrives as it
    // is and is put together by TextOf.
    EXPECT_EQ(names, (std::vector<std::string>{"f%5D%5D%3E.txt", "v]]>x"}));
}

}  // namespace
