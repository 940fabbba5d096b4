#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "ftp/ftp_data_handler.h"
#include "ftp/ftp_data_service.h"
#include "ftp_fixture.h"

// A control connection whose interpreter is the test's own, so replies sent through a data
// connection reach the collected lines.
class InterpreterControl : public FakeControl {
public:
    CCommandParser* GetCommandParser() override { return parser; }
    CCommandParser* parser = nullptr;
};

// A data connection without a socket: the chunks handed to SendData are kept, requests for
// upload blocks are counted, and the test decides when the chunks count as written.
class RecordingDataService : public FTP_DATA_Service_Interface {
public:
    struct Chunk {
        std::string bytes;
        bool first;
    };

    RecordingDataService(FTP_Command_Service_Interface* control, const CStdStr& user,
                         long session_id)
        : FTP_DATA_Service_Interface(control, DomainTest::kDomain, user) {
        m_nSessionId = static_cast<int>(session_id);
    }

    // Nothing was registered under the id: the base has nothing to release.
    ~RecordingDataService() override { m_nSessionId = -1; }

    int SendData(const char* data, int length, bool first) override {
        chunks.push_back({std::string(data, static_cast<size_t>(length)), first});
        return 1;
    }
    int ReceiveData() override {
        ++reads;
        return 0;
    }
    int BeginReceiveData() override {
        ++begins;
        return ReceiveData();
    }

    // Every chunk handed over so far has been written.
    void WriteAll() {
        m_nTransfered = 0;
        for (const Chunk& chunk : chunks) {
            m_nTransfered += static_cast<int64_t>(chunk.bytes.size());
        }
    }
    bool Complete() const { return m_nTransfered == m_nDataLength; }
    int64_t DataLength() const { return m_nDataLength; }
    std::string Sent() const {
        std::string all;
        for (const Chunk& chunk : chunks) {
            all += chunk.bytes;
        }
        return all;
    }

    std::vector<Chunk> chunks;
    int reads = 0;
    int begins = 0;
};

// A registered interpreter, a data connection for the user "carol" (home Home(), every right)
// and the helpers that play the socket side of a transfer.
class HandlerTest : public FtpDomainTest {
protected:
    void SetUp() override {
        FtpDomainTest::SetUp();
        SetOption(DomainOption::Transfer_Buffer_Size, 4096);
        AddHomeUser("carol");
        parser_ = std::make_unique<CCommandParser>(&control_, kDomain);
        control_.parser = parser_.get();
        parser_->SetPeerName();
        control_.TakeLines();
        NewService();
    }

    // One data connection carries one transfer: each handler of a test gets a fresh one.
    RecordingDataService& NewService(const CStdStr& user = "carol") {
        service_ =
            std::make_unique<RecordingDataService>(&control_, user, parser_->GetConnectionId());
        return *service_;
    }

    void TearDown() override {
        service_.reset();
        control_.parser = nullptr;
        parser_->Close();
        parser_.reset();
        FtpDomainTest::TearDown();
    }

    // Writes each chunk at once and asks for the next until the data length is carried; false
    // when the handler gives up or the transfer does not end within the rounds.
    bool Carry(FTP_DATA_Event_Hander_Interface& handler, int rounds = 10000) {
        for (int round = 0; round < rounds; ++round) {
            service_->WriteAll();
            if (service_->Complete()) {
                return true;
            }
            if (handler.OnTransfered() == -1) {
                return false;
            }
        }
        return false;
    }

    std::vector<std::string> Replies() { return control_.TakeLines(); }

    static CUser Copy(const std::string& name = "carol") {
        CUser user;
        Users().GetUserCopy(name, user, false);
        return user;
    }

    static std::string Pattern(size_t size) {
        std::string bytes(size, '\0');
        uint32_t state = 12345;
        for (char& byte : bytes) {
            state = state * 1103515245u + 12345u;
            byte = static_cast<char>(state >> 24);
        }
        return bytes;
    }

    // The bytes of a whole zlib stream; "<incomplete>" when it does not end.
    static std::string Inflate(const std::string& compressed) {
        z_stream stream{};
        inflateInit(&stream);
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
        stream.avail_in = static_cast<uInt>(compressed.size());
        std::string out;
        int result = Z_OK;
        char buffer[8192];
        while (result == Z_OK) {
            stream.next_out = reinterpret_cast<Bytef*>(buffer);
            stream.avail_out = sizeof(buffer);
            result = inflate(&stream, Z_NO_FLUSH);
            out.append(buffer, sizeof(buffer) - stream.avail_out);
            if (result == Z_OK && stream.avail_in == 0 && stream.avail_out > 0) {
                break;
            }
        }
        inflateEnd(&stream);
        return result == Z_STREAM_END ? out : std::string("<incomplete>");
    }

    static std::string Deflate(const std::string& bytes) {
        uLongf size = compressBound(static_cast<uLong>(bytes.size()));
        std::string out(size, '\0');
        compress2(reinterpret_cast<Bytef*>(&out[0]), &size,
                  reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uLong>(bytes.size()),
                  6);
        out.resize(size);
        return out;
    }

    InterpreterControl control_;
    std::unique_ptr<CCommandParser> parser_;
    std::unique_ptr<RecordingDataService> service_;
};
