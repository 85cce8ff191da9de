// Sends arbitrary bytes as a server's whole answer (status line, headers and body framing) to the
// HTTP client over a loopback connection, and reads it as the download and the resources request
// do. The first byte chooses the reader: a plain request, a resumed one (Range from byte 5), or
// the JSON request. It must neither crash nor hang, never hand over more bytes than were sent,
// never call a transfer complete short of the length it announced, and never take a refused
// range without a total for an accepted answer or a size.
#include "UpdateManager/http/HttpClient.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace um = Kelvora::UpdateManager;

namespace {

// Bounds every wait of the fake server, so that a client that never connects or never closes
// ends the run as a hang, not as a fuzzer stuck for ever.
const Poco::Timespan peerTimeout(5, 0);

// Takes one connection, reads the request's head, writes `answer`, then waits for the client to
// close: closing first, with the request unread, would turn the answer into a reset.
void Answer(Poco::Net::ServerSocket& server, const std::string& answer)
{
    if (!server.poll(peerTimeout, Poco::Net::Socket::SELECT_READ))
        std::abort(); // the client never connected
    try {
        Poco::Net::StreamSocket peer = server.acceptConnection();
        peer.setReceiveTimeout(peerTimeout);
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const int count = peer.receiveBytes(buffer, sizeof buffer);
            if (count <= 0)
                return;
            request.append(buffer, static_cast<size_t>(count));
        }
        peer.sendBytes(answer.data(), static_cast<int>(answer.size()));
        peer.shutdownSend();
        while (peer.receiveBytes(buffer, sizeof buffer) > 0) {
        }
    } catch (const Poco::Exception&) {
        // The client reset the connection: the answer was refused, which is its right.
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A client that resets while the answer is written must not end the fuzzer.
    std::signal(SIGPIPE, SIG_IGN);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    static Poco::Net::ServerSocket server(Poco::Net::SocketAddress("127.0.0.1", 0));
    const int mode = data[0] % 3;
    const std::string answer(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.address().port()) + "/setup.exe";

    std::thread peer(Answer, std::ref(server), std::cref(answer));
    {
        um::HttpClient client;
        if (mode == 2) {
            boost::property_tree::ptree tree;
            if (client.GetJson(url, tree, {}) && client.GetStatus() != um::TransferStatus::Complete)
                std::abort();
        } else {
            client.SetResumeOffset(mode == 1 ? 5 : 0);
            client.Request(url);
            // The download's own read: straight into its buffer, the position counted from the
            // body's start in the resource.
            std::vector<char> buffer(4096);
            int64_t received = 0;
            // Each read that does not end the body returns at least a byte, so this many suffice.
            size_t reads = 0;
            while (client.HasMoreData()) {
                if (++reads > answer.size() + 2)
                    std::abort(); // reads that return nothing and never end the body
                received += client.ReadChunk(buffer.data(), static_cast<int64_t>(buffer.size()));
            }
            if (received > static_cast<int64_t>(answer.size()))
                std::abort();
            if (client.IsOk() && client.GetStatus() == um::TransferStatus::Running)
                std::abort(); // an accepted answer that never ended
            if (client.IsRangeUnsatisfiable()
                && (client.IsOk() || client.GetTotalSize() != -1 || client.GetAnswerCode() != 416))
                std::abort(); // a refused range that gives no total taken for data or a size
            if (client.IsOk() && client.GetAnswerCode() == 0)
                std::abort(); // an accepted answer without a code
            // A 416 completes with no body: the bytes are already held, and no position is kept.
            if (client.GetStatus() == um::TransferStatus::Complete && received > 0 && client.GetTotalSize() >= 0
                && client.GetPosition() != client.GetTotalSize())
                std::abort(); // complete short of (or beyond) the announced length
        }
    }
    peer.join();
    return 0;
}
