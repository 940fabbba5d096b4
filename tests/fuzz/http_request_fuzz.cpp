// The bytes of an HTTP connection: gathered by the request handler of the administration site,
// whose pages answer through a stand-in runner, and the head's readers on the same text.
#include <cstddef>
#include <cstdint>
#include <fstream>

#include "fuzz_support.h"
#include "http/web_page_runner.h"
#include "http/web_request_text.h"
#include "http/web_server.h"

namespace {

// A connection without a socket; bytes are dropped and a file piece is always sent by the caller.
class NullConnection : public IWebConnection {
public:
    bool Send(const char* /*data*/, int /*length*/) override { return true; }
    void Close() override {}
    bool GetPeerName(CStdStr& address, CStdStr& port) override {
        address = "127.0.0.1";
        port = "40000";
        return true;
    }
    bool IsUseSSL() override { return false; }
    CStdStr GetGateway() override { return ""; }
    void ExpectResponse(int64_t /*expected*/) override {}
    bool SendFilePiece(int /*fd*/, int64_t /*offset*/, int64_t /*length*/) override {
        return false;
    }
};

struct World {
    World() : installation_({"webadmin", "webclient", "session"}) {
        std::ofstream("webadmin/index.html") << "<p>index</p>";
        std::ofstream("webadmin/form.html") << "<p>form</p>";
        std::ofstream("webadmin/logo.png") << std::string(100, 'p');
        g_RegisterWebPageRunner([](const WebPageRequest& /*request*/, WebPageResult& result) {
            result.output = "page";
            return true;
        });
    }
    FuzzInstallation installation_;
};

void ReadHead(const CStdStr& head) {
    CStdStr value;
    g_FindHttpHeader(head, "Content-Length", value);
    g_RequestMethod(head);
    const CStdStr target = g_RequestTarget(head);
    g_IsUnsafeTarget(target);
    g_WebSessionIdOf(head);
    g_MimeTypeOf(g_FileExtension(target));
    g_IfModifiedSince(head);
    g_ParseByteRange(head, 0);
    g_ParseByteRange(head, 1000);
    g_ContentDisposition(head, target);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World world;
    NullConnection connection;
    {
        Web_Server server(connection, Web_Server::kAdminSite);
        for (const std::string& read : SplitIntoReads(data, size)) {
            server.ParseBuffer(read.data(), static_cast<int>(read.size()));
        }
        // The write loop of the connection, for a response that streams a file.
        for (int round = 0; round < 64 && server.IsStreamingDownload(); ++round) {
            server.OnTransfered();
        }
    }
    ReadHead(CStdStr(reinterpret_cast<const char*>(data), size));
    return 0;
}
