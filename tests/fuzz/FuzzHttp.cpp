// Fuzz target: any bytes as what a client sends to the host's HTTP server
// (the status port), through its request reader. The first byte chooses
// the size of the pieces the bytes arrive in; the rest is the input.
//
// Whatever arrives, the server writes nothing but whole responses, each
// starting with a status line; a request it could not read ends the
// connection; fed in pieces, it answers as when it is fed the whole input
// at once, less the interim "100 Continue" answers (sent only while a body
// has not come yet) and the Date fields.
#include "host/HttpServer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The wire text without Date fields and interim answers.
std::string Comparable(const std::string& wire)
{
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    std::string out;
    size_t start = 0;
    while (start < wire.size()) {
        if (wire.compare(start, interim.size(), interim) == 0) {
            start += interim.size();
            continue;
        }
        size_t end = wire.find("\r\n", start);
        end = end == std::string::npos ? wire.size() : end + 2;
        if (wire.compare(start, 6, "Date: ") != 0)
            out.append(wire, start, end - start);
        start = end;
    }
    return out;
}

octhost::HttpResponse Answer(const octhost::HttpRequest& request)
{
    octhost::HttpResponse response;
    // Ends with a line end, so that what follows starts a line.
    response.body = request.method + " " + request.path + " " + std::to_string(request.body.size()) + "\r\n";
    return response;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t pieceSize = 1 + data[0];
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::vector<std::string> pieces;
    for (size_t at = 0; at < input.size(); at += pieceSize)
        pieces.push_back(input.substr(at, pieceSize));

    bool closesWhole = false;
    bool closesPieces = false;
    const std::string whole = octhost::HttpServerConversation({input}, Answer, &closesWhole);
    const std::string split = octhost::HttpServerConversation(pieces, Answer, &closesPieces);
    if (Comparable(whole) != Comparable(split) || closesWhole != closesPieces)
        std::abort();
    if (!whole.empty() && whole.compare(0, 9, "HTTP/1.1 ") != 0)
        std::abort();
    return 0;
}
