// A multipart/form-data body as a browser or an attacker sends it: the streaming reader must give
// the same parts, file bytes and kept text whatever the chunking, and never write a byte of a
// delimiter into a file. The first input byte picks the chunk size, the second whether a file
// refuses its data (as a full disk would); the rest is the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/multipart_reader.h"

namespace {

const char kBoundary[] = "xYz";

class RecordingSink : public IMultipartSink {
public:
    explicit RecordingSink(bool refuse_big) : refuse_big_(refuse_big) {}
    bool OnFileBegin(const CStdStr& file_name, const CStdStr& relative_path) override {
        if (in_file_ || file_name.empty() || file_name.find('/') != std::string::npos ||
            file_name.find('\\') != std::string::npos) {
            std::abort();
        }
        in_file_ = true;
        file_size_ = 0;
        events += "B[" + file_name + "|" + relative_path + "]";
        return true;
    }
    bool OnFileData(const char* data, size_t length) override {
        if (!in_file_ || length == 0) {
            std::abort();
        }
        // A refusal after the 64th byte of a file, wherever the chunks end.
        if (refuse_big_ && file_size_ + length > 64) {
            events.append(data, 64 - file_size_);
            events += "R";
            return false;
        }
        events.append(data, length);
        file_size_ += length;
        return true;
    }
    bool OnFileEnd() override {
        if (!in_file_) {
            std::abort();
        }
        in_file_ = false;
        events += "E";
        return true;
    }
    std::string events;

private:
    bool refuse_big_;
    bool in_file_ = false;
    size_t file_size_ = 0;
};

struct Outcome {
    std::string events;
    std::string kept;
    bool done;
    bool failed;
    bool in_file;
};

Outcome Read(const std::string& body, size_t chunk, bool refuse_big) {
    RecordingSink sink(refuse_big);
    CMultipartReader reader(kBoundary, sink, 4096);
    for (size_t at = 0; at < body.size(); at += chunk) {
        if (!reader.Feed(body.data() + at, std::min(chunk, body.size() - at))) {
            break;
        }
    }
    return {sink.events, reader.Kept(), reader.Done(), reader.Failed(), reader.InFile()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const size_t chunk = 1 + data[0] % 17;
    const bool refuse_big = (data[1] & 1) != 0;
    const std::string body(reinterpret_cast<const char*>(data + 2), size - 2);

    const Outcome whole = Read(body, body.size() + 1, refuse_big);
    const Outcome pieces = Read(body, chunk, refuse_big);
    if (whole.events != pieces.events || whole.kept != pieces.kept || whole.done != pieces.done ||
        whole.failed != pieces.failed || whole.in_file != pieces.in_file) {
        std::abort();
    }
    // No delimiter reaches a file.
    if (whole.events.find("\r\n--" + std::string(kBoundary)) != std::string::npos) {
        std::abort();
    }
    if (whole.kept.size() > 4096) {
        std::abort();
    }

    // The header readers on the same bytes.
    const CStdStr text(body.substr(0, 512));
    CStdStr boundary;
    CMultipartReader::BoundaryOf("multipart/form-data; " + text, boundary);
    bool has_file = false;
    CMultipartReader::FileNameOf("form-data; " + text, has_file);
    CMultipartReader::FieldNameOf("form-data; " + text);
    return 0;
}
