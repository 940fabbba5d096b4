/*
 * Tests the Lua functions with which an administrator controls the server: placing a logo on the
 * login pages, emptying the thumbnail cache, asking for administrator kinds and stopping the
 * service. The fixture fills an installation folder with plain-coloured pictures; a test then runs
 * chunks in a Lua state and looks at the files, the returned values or the io service. The colours
 * tell the sources apart: grey is a template, red an administrator's picture, blue a shipped
 * original. The box arithmetic is tested alone, without Lua or files.
 */
#include "script/server_control_functions.h"

#include <cstdio>
#include <memory>
#include <string>

#include <gd.h>
#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "accounts/account_records.h"
#include "accounts/admin_manager.h"
#include "config/admin_log.h"
#include "config/admin_option_manager.h"
#include "core/io_service.h"
#include "domain/domain_manager.h"
#include "script/admin_rights.h"
#include "script/lua_fixture.h"
#include "script/lua_module.h"
#include "support/installation_dir.h"

namespace {

// An empty unique_ptr does not call its deleter, so a picture that failed to decode needs no
// special case.
struct ImageDeleter {
    void operator()(gdImagePtr image) const { gdImageDestroy(image); }
};
using Image = std::unique_ptr<gdImage, ImageDeleter>;

enum class Format { Jpeg, Png, Gif };

// A picture of one colour in the given format.
void write_picture(const std::string& path, Format format, int width, int height, int red,
                   int green, int blue) {
    // A GIF has a palette of at most 256 colours, so its image is made as a palette image; the
    // other two formats take true colour.
    Image image(format == Format::Gif ? gdImageCreate(width, height)
                                      : gdImageCreateTrueColor(width, height));
    const int color = gdImageColorAllocate(image.get(), red, green, blue);
    // gd counts both corners as part of the rectangle, hence the last column and row are width - 1
    // and height - 1.
    gdImageFilledRectangle(image.get(), 0, 0, width - 1, height - 1, color);
    FILE* file = std::fopen(path.c_str(), "wb");
    // A failed ASSERT leaves only this helper, not the test that called it; the image is freed by
    // its owner either way.
    ASSERT_NE(file, nullptr);
    switch (format) {
        case Format::Jpeg:
            gdImageJpeg(image.get(), file, 95);
            break;
        case Format::Png:
            gdImagePng(image.get(), file);
            break;
        case Format::Gif:
            gdImageGif(image.get(), file);
            break;
    }
    std::fclose(file);
}

// Gives null when the file cannot be opened or decoded, so callers assert the image before they
// look at its pixels.
Image read_picture(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        return nullptr;
    }
    gdImagePtr image = nullptr;
    // Only a lower-case .gif ending selects the GIF decoder; everything else is read as JPEG, so a
    // PNG cannot be read back here.
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".gif") == 0) {
        image = gdImageCreateFromGif(file);
    } else {
        image = gdImageCreateFromJpeg(file);
    }
    std::fclose(file);
    return Image(image);
}

// Whether the pixel is close to the colour (JPEG shifts colours a little).
bool pixel_is(const Image& image, int x, int y, int red, int green, int blue) {
    // In a GIF this is a palette index, in a true-colour image the colour itself; gdImageRed and
    // its siblings handle both.
    const int pixel = gdImageGetPixel(image.get(), x, y);
    // Checking both differences makes the sign irrelevant: 167 is near 128, 168 is not. Grey and
    // red differ by at least 127 in every channel, so they are never confused.
    const auto near = [](int a, int b) { return a - b < 40 && b - a < 40; };
    return near(gdImageRed(image.get(), pixel), red) &&
           near(gdImageGreen(image.get(), pixel), green) &&
           near(gdImageBlue(image.get(), pixel), blue);
}

TEST(FitPictureInBoxTest, ShrinksToTheBoxKeepingProportions) {
    struct Row {
        const char* name;
        int width, height, box_width, box_height, new_width, new_height;
    };
    // The smaller of the two ratios decides. 1000 x 500 in 250 x 130 has ratios 0.25 and 0.26, so
    // it becomes 250 x 125. A picture that fits is not enlarged, and a side never shrinks to
    // nothing: 5000 x 1 at 0.04 keeps a height of 1.
    const Row rows[] = {
        {"wide, login box", 1000, 500, 250, 130, 250, 125},
        {"wide, logo box", 1000, 500, 200, 50, 100, 50},
        {"fits the login box", 100, 40, 250, 130, 100, 40},
        {"fits the logo box", 100, 40, 200, 50, 100, 40},
        {"a thin strip, login box", 400, 10, 250, 130, 250, 6},
        {"a thin strip, logo box", 400, 10, 200, 50, 200, 5},
        {"one pixel high after shrinking", 5000, 1, 200, 50, 200, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // No row expects 0, so a result the function leaves unset is noticed.
        int width = 0;
        int height = 0;
        g_FitPictureInBox(row.width, row.height, row.box_width, row.box_height, width, height);
        EXPECT_EQ(width, row.new_width);
        EXPECT_EQ(height, row.new_height);
    }
}

// state_ has no _SESSION, and the functions give such a state full rights. Tests of lesser rights
// use a Lua state of their own, so that state_ keeps its rights.
class ServerControlTest : public InstallationDirTest {
protected:
    void SetUp() override {
        InstallationDirTest::SetUp();
        // fopen does not create folders, so these must exist before the pictures are written.
        for (const char* folder : {"webadmin/images", "webclient/images", "Data/_ADMINISTRATOR"}) {
            boost::filesystem::create_directories(Path(folder));
        }
        // Grey templates; the pictures placed on them are red.
        write_picture(Path("webadmin/images/loginbgback.jpg").string(), Format::Jpeg, 282, 200, 128,
                      128, 128);
        write_picture(Path("webclient/images/logo_back.gif").string(), Format::Gif, 200, 50, 128,
                      128, 128);
        // Blue occurs in neither the templates nor the placed picture, so a reset cannot be
        // mistaken for either.
        write_picture(Path("webadmin/images/loginbgoriginal.jpg").string(), Format::Jpeg, 282, 200,
                      0, 0, 255);
        write_picture(Path("webclient/images/logooriginal.gif").string(), Format::Gif, 200, 50, 0,
                      0, 255);
        write_picture(Path("picture.png").string(), Format::Png, 1000, 500, 255, 0, 0);
        state_ = std::make_unique<LuaStateHolder>(InitAdminLuaModule());
    }

    void TearDown() override {
        // The Lua state goes first, because its functions draw on the managers removed below.
        state_.reset();
        CSingletonBase<CDomainManager>::uninstance();
        CSingletonBase<CAdminManager>::uninstance();
        CSingletonBase<CAdminOptionManager>::uninstance();
        CSingletonBase<CAdminLog>::uninstance();
        // A stopped io service runs no handler until it is restarted, and one test stops it. poll
        // then runs what is ready without waiting for more.
        g_io_service().restart();
        g_io_service().poll();
        InstallationDirTest::TearDown();
    }

    bool Exists(const std::string& relative) const {
        return boost::filesystem::exists(Path(relative));
    }

    std::unique_ptr<LuaStateHolder> state_;
};

TEST_F(ServerControlTest, CustomLogoIsPlacedInTheBoxesOfBothTemplates) {
    state_->Eval("c_CreateCustomLogo('" + Path("picture.png").string() + "')");

    const Image background = read_picture(Path("webadmin/images/loginbg.jpg").string());
    ASSERT_TRUE(background);
    EXPECT_EQ(gdImageSX(background.get()), 282);
    // 1000 x 500 becomes 250 x 125 at (16, 50); below it the template shows.
    EXPECT_TRUE(pixel_is(background, 16 + 125, 50 + 60, 255, 0, 0));
    // Row 178 is still inside the 130 pixel high box, which spans rows 50 to 179, but the picture
    // ends at row 174. The unused part of the box must keep the template.
    EXPECT_TRUE(pixel_is(background, 16 + 125, 50 + 128, 128, 128, 128));
    EXPECT_TRUE(pixel_is(background, 5, 5, 128, 128, 128));
    // The client's login page gets the same file, byte for byte.
    EXPECT_EQ(ReadFile("webclient/images/loginbg.jpg"), ReadFile("webadmin/images/loginbg.jpg"));

    const Image logo = read_picture(Path("webclient/images/logo.gif").string());
    ASSERT_TRUE(logo);
    // 100 x 50 at (0, 0).
    EXPECT_TRUE(pixel_is(logo, 50, 25, 255, 0, 0));
    // The picture ends at column 99, so the right half of the logo stays grey.
    EXPECT_TRUE(pixel_is(logo, 150, 25, 128, 128, 128));
}

TEST_F(ServerControlTest, PicturesThatCannotBeUsedChangeNothing) {
    struct Row {
        const char* name;
        const char* setup;  // a Lua chunk run before the call
        const char* picture;
    };
    const Row rows[] = {
        {"ending .jpe", "", "picture.jpe"},
        {"not a picture", "", "notes.png"},
        {"missing picture", "", "missing.png"},
        {"missing template", "os.remove('webadmin/images/loginbgback.jpg')", "picture.png"},
        {"read-only administrator", "_SESSION = { admin = 'v', admin_readonly = 1 }",
         "picture.png"},
    };
    // The copy exists and holds a complete PNG, so this row does not fail for want of a file.
    boost::filesystem::copy_file(Path("picture.png"), Path("picture.jpe"));
    WriteFile("notes.png", "not a picture");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A setup chunk may leave a _SESSION behind as a global, so each row gets a new state.
        LuaStateHolder state(InitAdminLuaModule());
        state.Eval(row.setup);
        state.Eval(std::string("c_CreateCustomLogo('") + row.picture + "')");
        // SetUp creates none of these three files, so finding one means the call wrote it.
        EXPECT_FALSE(Exists("webadmin/images/loginbg.jpg"));
        EXPECT_FALSE(Exists("webclient/images/loginbg.jpg"));
        EXPECT_FALSE(Exists("webclient/images/logo.gif"));
    }
}

TEST_F(ServerControlTest, CapitalJpegEndingIsDecoded) {
    // 100 x 40 fits the 200 x 50 logo box and is placed unscaled: row 20 is red, and row 45, below
    // the last picture row 39, is template.
    write_picture(Path("photo.JPEG").string(), Format::Jpeg, 100, 40, 255, 0, 0);
    state_->Eval("c_CreateCustomLogo('photo.JPEG')");
    const Image logo = read_picture(Path("webclient/images/logo.gif").string());
    ASSERT_TRUE(logo);
    EXPECT_TRUE(pixel_is(logo, 50, 20, 255, 0, 0));
    EXPECT_TRUE(pixel_is(logo, 50, 45, 128, 128, 128));
}

TEST_F(ServerControlTest, DomainLogoNeedsALoadedDomainOfThatName) {
    // No domain is added in this test, so neither name can match one.
    state_->Eval("c_CreateDomainLogo('nosuch', 'picture.png')");
    state_->Eval("c_CreateDomainLogo('../x', 'picture.png')");
    EXPECT_FALSE(Exists("webadmin/images/loginbg_nosuch.jpg"));
    EXPECT_FALSE(Exists("webclient/images/logodomain_nosuch.gif"));
    EXPECT_FALSE(Exists("webadmin/x.jpg"));
}

TEST_F(ServerControlTest, ResetBringsBackTheShippedPictures) {
    // Placing a logo first makes the targets differ from the originals; without it the comparison
    // would not show a replacement.
    state_->Eval("c_CreateCustomLogo('picture.png')");
    state_->Eval("c_ResetDefaultLogo()");
    EXPECT_EQ(ReadFile("webadmin/images/loginbg.jpg"),
              ReadFile("webadmin/images/loginbgoriginal.jpg"));
    // Both login backgrounds come from the one original in webadmin; only the logo has its
    // original in webclient.
    EXPECT_EQ(ReadFile("webclient/images/loginbg.jpg"),
              ReadFile("webadmin/images/loginbgoriginal.jpg"));
    EXPECT_EQ(ReadFile("webclient/images/logo.gif"), ReadFile("webclient/images/logooriginal.gif"));
}

TEST_F(ServerControlTest, ThumbnailCacheIsEmptiedOnlyByFullAdministrators) {
    WriteFile("webclient/thumbimg/a.jpg", "x");
    LuaStateHolder viewer(InitAdminLuaModule());
    // The session is set in the same chunk, before the call, since the rights are taken from it.
    viewer.Eval("_SESSION = { admin = 'v', admin_readonly = 1 } c_ClearThumbCache()");
    EXPECT_TRUE(Exists("webclient/thumbimg/a.jpg"));
    state_->Eval("c_ClearThumbCache()");
    // The folder itself goes, not just its contents.
    EXPECT_FALSE(Exists("webclient/thumbimg"));
    // With the folder already gone the call must not raise an error, or the chunk would not reach
    // its return.
    EXPECT_EQ(state_->Eval("c_ClearThumbCache() return 'quiet'"), "quiet");
}

TEST_F(ServerControlTest, AdministratorKinds) {
    CAdmin viewer;
    viewer.Admin_Name = "viewer";
    viewer.Readonly = true;
    CSingletonBase<CAdminManager>::instance()->AddAdmin(viewer);
    CAdmin keeper;
    keeper.Admin_Name = "keeper";
    keeper.IsDomainAdmin = true;
    keeper.DomainList = "d1,d2";
    keeper.MyDirectory = "/srv/d";
    CSingletonBase<CAdminManager>::instance()->AddAdmin(keeper);

    struct Row {
        const char* name;
        const char* chunk;
        const char* result;
    };
    // A name that is not found gets the narrower answer in both functions: read-only, and a domain
    // administrator with an empty domain list. Changing either default would widen what an unknown
    // name may do.
    const Row rows[] = {
        {"read-only", "return c_GetAdminType('viewer')", "true"},
        {"full", "return c_GetAdminType('keeper')", "false"},
        {"unknown", "return c_GetAdminType('nobody')", "true"},
        {"domain administrator",
         "local a, b, c = c_GetDomainAdminType('keeper') return a .. '|' .. b .. '|' .. c",
         "1|d1,d2|/srv/d"},
        {"not a domain administrator",
         "local a, b, c = c_GetDomainAdminType('viewer') return a .. '|' .. b .. '|' .. c", "0||"},
        {"unknown kind",
         "local a, b, c = c_GetDomainAdminType('nobody') return a .. '|' .. b .. '|' .. c", "1||"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(state_->Eval(row.chunk), row.result);
    }
}

TEST_F(ServerControlTest, VersionAndSystem) {
    EXPECT_FALSE(state_->Eval("return c_GetVersion()").empty());
    // The latest version is reported as the running one, so a page comparing the two sees no
    // difference.
    EXPECT_EQ(state_->Eval("return c_GetLastVersion()"), state_->Eval("return c_GetVersion()"));
    EXPECT_EQ(state_->Eval("return c_GetOsType()"), "Linux");
}

TEST_F(ServerControlTest, ExitServerStopsTheServiceAndRemovesTheLocalToken) {
    WriteFile("localtoken.dat", "token");
    // A page without rights stops nothing.
    LuaStateHolder page(InitAdminLuaModule());
    // The mark makes a state without a session count as a page without rights; the unmarked state_
    // below makes the same call and succeeds.
    g_MarkAdminPageState(page.get());
    page.Eval("c_ExitServer()");
    EXPECT_TRUE(Exists("localtoken.dat"));

    IoServiceThread io;
    // The service has to be running before the call, so that there is something to stop.
    io.Start(g_io_service());
    state_->Eval("c_ExitServer()");
    EXPECT_FALSE(Exists("localtoken.dat"));
    // The token must be gone when the call returns, but the stop may follow later on the other
    // thread, so it is waited for. 30 s is a ceiling, not the expected time.
    EXPECT_TRUE(InstallationFiles::WaitFor([] { return g_io_service().stopped(); },
                                           std::chrono::seconds(30)));
    io.FinishWhenIdle();
}

}  // namespace
