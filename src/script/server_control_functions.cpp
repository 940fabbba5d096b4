/*
 * Lets admin pages stop the service, build or reset the login and logo pictures, clear thumbnails
 * and ask about the version, the platform and administrators. The functions that stop the service,
 * change files or read administrator records check rights first and return no value when refused.
 * Custom pictures go through create_pictures, which runs compose_picture for the login background
 * and then for the logo. Exceptions inside those steps are swallowed, so the page gets no sign of
 * them.
 */
#include "script/server_control_functions.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

#include <gd.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/filesystem.hpp>

#include "accounts/account_records.h"
#include "accounts/admin_manager.h"
#include "config/server_version.h"
#include "core/global_function.h"
#include "core/io_service.h"
#include "core/registry.h"
#include "domain/domain_manager.h"
#include "script/admin_rights.h"
#include "script/lua_args.h"

namespace fs = boost::filesystem;

namespace {

// The page that asked for the stop still gets its answer before the service stops.
constexpr std::chrono::milliseconds kStopDelay{500};
// The largest picture file read; a bigger one is not a logo.
constexpr uintmax_t kMaxPictureBytes = 30u * 1024 * 1024;

// None is the answer for an unknown file ending; decode turns it into a null image, which ends the
// picture's step early.
enum class PictureCodec { None, Jpeg, Png, Gif };

// Where a picture goes: the template it is placed on, the box it must fit and the place.
struct PictureKind {
    const char* template_file;
    PictureCodec template_codec;
    // The box is an upper limit only: a smaller picture keeps its size and is not enlarged.
    int box_width;
    int box_height;
    // The top left corner of the placed picture on the template; a picture smaller than its box is
    // not centred in it.
    int x;
    int y;
    PictureCodec output_codec;
};

// With the box at 16, 50 a full-size picture covers columns 16 to 265 and rows 50 to 179 of the
// template.
const PictureKind kLoginBackground = {
    "webadmin/images/loginbgback.jpg", PictureCodec::Jpeg, 250, 130, 16, 50, PictureCodec::Jpeg};
const PictureKind kLogo = {
    "webclient/images/logo_back.gif", PictureCodec::Gif, 200, 50, 0, 0, PictureCodec::Gif};
constexpr int kJpegQuality = 95;

#if defined(__linux__)
constexpr char kBuildOsName[] = "Linux";
#elif defined(__sun)
constexpr char kBuildOsName[] = "Solaris";
#elif defined(__FreeBSD__)
constexpr char kBuildOsName[] = "FreeBSD";
#else
constexpr char kBuildOsName[] = "Unix";
#endif

struct ImageDeleter {
    void operator()(gdImagePtr image) const {
        if (image) {
            gdImageDestroy(image);
        }
    }
};
using Image = std::unique_ptr<gdImage, ImageDeleter>;

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

// Ends a step: early (nothing written, the next step is not taken) or done.
enum class StepResult { EndedEarly, Done };

CStdStr app_file(const CStdStr& relative) { return g_GetAppPath() + relative; }

// Goes by the name alone, not the content. Four characters are compared, so "photo.JPEG" is
// matched as "jpeg" without its dot, while "photo.jpg" is matched as ".jpg".
PictureCodec codec_of(const CStdStr& path) {
    CStdStr ending = path.Right(4);
    ending.MakeLower();
    if (ending == ".jpg" || ending == "jpeg") {
        return PictureCodec::Jpeg;
    }
    if (ending == ".png") {
        return PictureCodec::Png;
    }
    if (ending == ".gif") {
        return PictureCodec::Gif;
    }
    return PictureCodec::None;
}

// Fails in two ways that callers treat differently. A false return ends the step early, which
// after the background also skips the logo; an exception, from a file over the limit or a size
// that cannot be read, ends only the current step.
bool read_file(const CStdStr& path, std::string& data) {
    if (fs::file_size(path.c_str()) > kMaxPictureBytes) {
        throw std::runtime_error("picture too large");
    }
    std::ifstream in(path.c_str(), std::ios::binary);
    if (!in) {
        return false;
    }
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// The size fits an int because read_file refuses anything above 30 MiB. The result is null when gd
// cannot decode the data as the given codec.
Image decode(PictureCodec codec, std::string& data) {
    const int size = static_cast<int>(data.size());
    switch (codec) {
        case PictureCodec::Jpeg:
            return Image(gdImageCreateFromJpegPtr(size, data.data()));
        case PictureCodec::Png:
            return Image(gdImageCreateFromPngPtr(size, data.data()));
        case PictureCodec::Gif:
            return Image(gdImageCreateFromGifPtr(size, data.data()));
        case PictureCodec::None:
            break;
    }
    return nullptr;
}

}  // namespace

// Keeps the proportions and never enlarges. The width is fitted first: 1000 x 400 in a 250 x 130
// box gives 250 x 100. If that is still too high, the height decides: 400 x 400 would give 250 x
// 250, so it becomes 130 x 130. The products are taken in 64 bits so large pictures cannot
// overflow, and no side falls below 1: 5000 x 10 gives 250 x 1, not 250 x 0.
void g_FitPictureInBox(int width, int height, int box_width, int box_height, int& new_width,
                       int& new_height) {
    width = std::max(width, 1);
    height = std::max(height, 1);
    if (width <= box_width && height <= box_height) {
        new_width = width;
        new_height = height;
        return;
    }
    new_width = box_width;
    new_height = std::max(1, static_cast<int>(static_cast<int64_t>(height) * box_width / width));
    if (new_height > box_height) {
        new_height = box_height;
        new_width =
            std::max(1, static_cast<int>(static_cast<int64_t>(width) * box_height / height));
    }
}

namespace {

// Places the picture, shrunk to the kind's box on white, onto the kind's template and writes
// the result to the output; a login background is then copied for the web client too.
StepResult compose_picture(const PictureKind& kind, const CStdStr& picture, const CStdStr& output,
                           const CStdStr& copy) {
    const CStdStr template_path = app_file(kind.template_file);
    if (!fs::exists(template_path.c_str()) || !fs::exists(picture.c_str())) {
        return StepResult::EndedEarly;
    }
    std::string template_data;
    if (!read_file(template_path, template_data)) {
        return StepResult::EndedEarly;
    }
    Image base = decode(kind.template_codec, template_data);
    if (!base) {
        return StepResult::EndedEarly;
    }
    std::string picture_data;
    if (!read_file(picture, picture_data)) {
        return StepResult::EndedEarly;
    }
    // The codec follows the picture's ending, so a PNG named .jpg does not decode and ends the
    // step here, before any output is touched.
    Image source = decode(codec_of(picture), picture_data);
    if (!source) {
        return StepResult::EndedEarly;
    }
    int width = 0;
    int height = 0;
    g_FitPictureInBox(gdImageSX(source.get()), gdImageSY(source.get()), kind.box_width,
                      kind.box_height, width, height);
    Image scaled(gdImageCreateTrueColor(width, height));
    if (!scaled) {
        throw std::runtime_error("no memory for the picture");
    }
    // The new image starts out black; the white fill is what shows through where the picture is
    // transparent.
    const int white = gdImageColorAllocate(scaled.get(), 255, 255, 255);
    gdImageFill(scaled.get(), 0, 0, white);
    gdImageCopyResampled(scaled.get(), source.get(), 0, 0, 0, 0, width, height,
                         gdImageSX(source.get()), gdImageSY(source.get()));
    gdImageCopy(base.get(), scaled.get(), kind.x, kind.y, 0, 0, width, height);
    {
        // The inner block closes the file before the copy below, which would otherwise miss bytes
        // still held in the stream's buffer.
        std::unique_ptr<FILE, FileCloser> file(std::fopen(output.c_str(), "wb+e"));
        if (file) {
            if (kind.output_codec == PictureCodec::Jpeg) {
                gdImageJpeg(base.get(), file.get(), kJpegQuality);
            } else {
                gdImageGif(base.get(), file.get());
            }
        }
    }
    if (!copy.empty()) {
        // copy_file throws when its target exists, so the old copy goes first; removing a missing
        // file is no error.
        fs::remove(copy.c_str());
        fs::copy_file(output.c_str(), copy.c_str());
    }
    return StepResult::Done;
}

// Both pictures from one file: the login background first; when its step ended early, the
// logo is left alone too. A failing step ends only itself.
void create_pictures(const CStdStr& picture, const CStdStr& background, const CStdStr& copy,
                     const CStdStr& logo, const std::function<bool()>& may_go_on) {
    // Asked before each step, not just once, because the answer can change while the background is
    // being built, for instance when the domain is deleted.
    if (!may_go_on()) {
        return;
    }
    try {
        // Ending early means a file was missing, unreadable or not decodable. An exception is
        // different: it falls through to the logo step.
        if (compose_picture(kLoginBackground, picture, background, copy) ==
            StepResult::EndedEarly) {
            return;
        }
    } catch (const std::exception&) {
    }
    if (!may_go_on()) {
        return;
    }
    try {
        compose_picture(kLogo, picture, logo, "");
    } catch (const std::exception&) {
    }
}

// Puts the original in place of each target in turn. The try block surrounds the whole loop, so a
// failure at one target leaves the later ones as they were.
void replace_with(const char* original, std::initializer_list<const char*> targets) {
    try {
        for (const char* target : targets) {
            fs::remove(app_file(target).c_str());
            fs::copy_file(app_file(original).c_str(), app_file(target).c_str());
        }
    } catch (const std::exception&) {
    }
}

// The domain becomes part of file names below the application's folder, so a separator, which
// would lead to another folder, is refused along with the empty name and the dot names.
bool safe_domain_file_name(const CStdStr& domain) {
    return !domain.empty() && domain.find('/') == CStdStr::npos &&
           domain.find('\\') == CStdStr::npos && domain != "." && domain != "..";
}

int c_ExitServer(lua_State* state) {
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    // With an error code the removal does not throw, so a missing file or a failed removal does
    // not keep the service from stopping.
    boost::system::error_code ignored;
    fs::remove(app_file("localtoken.dat").c_str(), ignored);
    auto timer = std::make_shared<boost::asio::steady_timer>(g_io_service(), kStopDelay);
    // The handler holds the timer's last reference. Without that capture the timer would be
    // destroyed on return, which cancels the wait and runs the handler at once, with no delay for
    // the answer.
    timer->async_wait([timer](const boost::system::error_code&) { g_io_service().stop(); });
    return 0;
}

int c_GetLastVersion(lua_State* state) {
    // No update check runs; the running version is the latest known.
    lua_pushstring(state, SERVER_VERSION);
    return 1;
}

int c_GetOsType(lua_State* state) {
    lua_pushstring(state, kBuildOsName);
    return 1;
}

int c_ResetDefaultLogo(lua_State* state) {
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    // Two separate calls, so a failure with the login backgrounds does not keep the logo from
    // being reset.
    replace_with("webadmin/images/loginbgoriginal.jpg",
                 {"webadmin/images/loginbg.jpg", "webclient/images/loginbg.jpg"});
    replace_with("webclient/images/logooriginal.gif", {"webclient/images/logo.gif"});
    return 0;
}

int c_CreateCustomLogo(lua_State* state) {
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    // These pictures belong to no domain, so nothing can vanish between the steps and the check
    // always agrees.
    create_pictures(g_LuaArgText(state, 1), app_file("webadmin/images/loginbg.jpg"),
                    app_file("webclient/images/loginbg.jpg"), app_file("webclient/images/logo.gif"),
                    [] { return true; });
    return 0;
}

// Takes the domain and then the picture's path. The domain's name is checked before any path is
// built from it; whether the domain exists is asked before each picture.
int c_CreateDomainLogo(lua_State* state) {
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    const CStdStr domain = g_LuaArgText(state, 1);
    if (!safe_domain_file_name(domain)) {
        return 0;
    }
    // The check may hold the domain by reference because create_pictures calls it only while
    // running, and does not keep it.
    create_pictures(g_LuaArgText(state, 2), app_file("webadmin/images/loginbg_" + domain + ".jpg"),
                    app_file("webclient/images/loginbg_" + domain + ".jpg"),
                    app_file("webclient/images/logodomain_" + domain + ".gif"), [&domain] {
                        return CSingletonBase<CDomainManager>::instance()->DomainExist(domain);
                    });
    return 0;
}

int c_ClearThumbCache(lua_State* state) {
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    boost::system::error_code ignored;
    // Removes the folder itself, not just its contents; errors are ignored and not reported to the
    // page.
    fs::remove_all(app_file("webclient/thumbimg").c_str(), ignored);
    return 0;
}

int c_GetAdminType(lua_State* state) {
    if (!MayReadServerWide(state)) {
        return 0;
    }
    CAdmin admin;
    const bool known =
        CSingletonBase<CAdminManager>::instance()->GetAdmin(g_LuaArgText(state, 1), admin);
    // True means read-only. An unknown name is reported as read-only too, the lesser of the two
    // rights.
    lua_pushboolean(state, known ? admin.Readonly : true);
    return 1;
}

int c_GetDomainAdminType(lua_State* state) {
    if (!MayReadServerWide(state)) {
        return 0;
    }
    CAdmin admin;
    if (!CSingletonBase<CAdminManager>::instance()->GetAdmin(g_LuaArgText(state, 1), admin)) {
        // An unknown name gets the same three values as a known one: 1, as for a domain
        // administrator, with an empty domain list and directory.
        lua_pushinteger(state, 1);
        lua_pushstring(state, "");
        lua_pushstring(state, "");
        return 3;
    }
    lua_pushinteger(state, admin.IsDomainAdmin ? 1 : 0);
    g_LuaPushText(state, admin.DomainList);
    g_LuaPushText(state, admin.MyDirectory);
    return 3;
}

// Pairs the name a script calls with its function; a new function can be called only once it has a
// row here.
const LuaFunctionRow kServerControlRows[] = {
    {"c_ClearThumbCache", c_ClearThumbCache},   {"c_CreateCustomLogo", c_CreateCustomLogo},
    {"c_CreateDomainLogo", c_CreateDomainLogo}, {"c_ExitServer", c_ExitServer},
    {"c_GetAdminType", c_GetAdminType},         {"c_GetDomainAdminType", c_GetDomainAdminType},
    {"c_GetLastVersion", c_GetLastVersion},     {"c_GetOsType", c_GetOsType},
    {"c_ResetDefaultLogo", c_ResetDefaultLogo},
};

}  // namespace

LuaFunctionFamily g_ServerControlFunctions() { return g_LuaFamily(kServerControlRows); }
