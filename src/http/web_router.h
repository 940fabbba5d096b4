#pragma once

#include <cstdint>
#include <map>

#include "core/std_string.h"

// Where a complete request goes, decided from its target alone.
enum class WebRoute { NamedDownload, WebLink, Page, SiteFile };

// A web session as the file the pages keep of it holds it.
struct WebSessionView {
    enum class State {
        // No valid session id in the head, or no file for it.
        Missing,
        // The file was not touched within the session's lifetime.
        Stale,
        Live,
    };
    State state = State::Missing;
    CStdStr id;
    // The session's file; empty when missing.
    CStdStr file;
    std::map<CStdStr, CStdStr> values;

    // The folder the request works in: now_path when the target named one, else the session's
    // current folder.
    CStdStr Folder(const CStdStr& now_path) const;
};

// A named download's permission, before anything is registered.
struct DownloadGrant {
    enum class Verdict {
        Refused,
        // The user's mask bans the name: the attempt is recorded as a session's.
        Banned,
        // The counters the download would count against could not be stored (see held).
        Held,
        // The download volume the download counts against is used up.
        OverVolume,
        Granted,
    };
    Verdict verdict = Verdict::Refused;
    // Why the download is held, as the account manager says it.
    CStdStr held;
    CStdStr user;
    CStdStr folder;
    WebSessionView session;
    // The mapped local file.
    CStdStr path;
};

// Decides what a request's target is and who may have it: a page, a file of the site's own
// tree, a thumbnail of a user's picture, a named download of a user's file or a web link. Holds
// no request; asks the domain's sessions, accounts and file rules.
class CWebRouter {
public:
    CWebRouter(const CStdStr& domain, bool admin_site);

    static WebRoute RouteOf(const CStdStr& target, bool admin_site);
    WebRoute RouteOf(const CStdStr& target) const { return RouteOf(target, m_bAdminSite); }
    // The entry name below the thumbnail folder that a site path reaches, with empty and "."
    // components skipped as the file system skips them; "thumbimg" itself counts too, so no
    // spelling reaches a thumbnail, or lists the folder, unchecked. Empty for any other path.
    static CStdStr ThumbnailNameOf(const CStdStr& path);
    // A device name of the host the site tree must never open.
    static bool IsDevicePage(const CStdStr& target);
    static WebSessionView ReadWebSession(const CStdStr& head);

    // Whether a bodiless request with this head may block (user files, sessions, scripts):
    // false only for a file of the site tree that is no thumbnail, or a target refused anyway.
    bool MayBlock(const CStdStr& head) const;
    // The local path of the site file the target names; empty when it is not served to the
    // head (a '~' in it, or someone else's thumbnail).
    CStdStr SiteFileOf(const CStdStr& head, const CStdStr& target) const;
    // The page path (without parameters) is a page of the site tree.
    bool IsSitePage(const CStdStr& page) const;
    // The target asks the upload page for the checksum of a stored file's start (a "crc"
    // parameter, its name decoded as the page decodes it): a read whose length the client picks,
    // which runs on the checksum threads in its account's turn.
    bool IsChecksumRequest(const CStdStr& target) const;

    // The head carries a live web session of this domain.
    bool HasValidWebSession(const CStdStr& head) const;
    // The account of the live web session the head carries; empty without one, and on the
    // administration site.
    CStdStr SessionAccountOf(const CStdStr& head) const;
    // A live web session whose user the thumbnail file name was made for.
    bool IsOwnThumbnailRequest(const CStdStr& head, const CStdStr& name) const;
    // The head carries a live session of the site: a signed-in user's or administrator's (from
    // the client's address).
    bool CarriesSession(const CStdStr& head, const CStdStr& address) const;
    // The web session's user may download name from its current folder (or now_path): the
    // rights of the folder the file really lies in, the mask, the credit and the counters'
    // hold.
    DownloadGrant MayDownload(const CStdStr& head, const CStdStr& now_path,
                              const CStdStr& name) const;

private:
    CStdStr m_strDomain;
    bool m_bAdminSite;
};
