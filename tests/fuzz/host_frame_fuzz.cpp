// One text frame of the host protocol through the server's message entry,
// with a stand-in host behind it and a stand-in connection in front, on a
// small real project (a git checkout with a database).  Whatever the frame,
// the server either closes the connection with a code and reason or writes
// JSON objects to it, and nothing crashes.
#include "fuzz_support.hpp"

#include "../server/fake_host.hpp"
#include "../server/fake_ws.hpp"

#include "db/db.hpp"
#include "json_text.hpp"
#include "server/protocol.hpp"
#include "text.hpp"

#include <cstddef>
#include <cstdint>

using namespace zarv;
using namespace zarv::server;

namespace {

struct Rig {
    std::shared_ptr<Loop> loop = std::make_shared<Loop>();
    std::shared_ptr<testing::FakeHost> host = std::make_shared<testing::FakeHost>();
    std::unique_ptr<Server> server;

    explicit Rig(const std::filesystem::path& root) {
        server = std::make_unique<Server>(root, "tok");
        server->attach_loop(loop);
        server->manager = host;
        Server* s = server.get();
        server->worker = std::make_unique<LifecycleWorker>(
            loop, [h = host] { return Server::snapshot_text(*h); },
            [s](const std::shared_ptr<Future>& future, std::optional<Json> result, std::exception_ptr error,
                std::optional<std::string> snapshot) { s->finished(future, std::move(result), error, std::move(snapshot)); });
        // Shutting down is no reading of a frame, and would end every later run.
        server->commands.erase("quit");
        host->live_ids = {1, 2};
    }

    void settle() {
        for (int i = 0; i < 8; ++i) {
            loop->context().restart();
            loop->context().poll();
        }
    }
};

std::filesystem::path project() {
    const std::filesystem::path root = fuzz::scratch() / "project";
    fuzz::write_file(root / "README.md", "# Project\n");
    fuzz::write_file(root / "docs" / "PLANS" / "v1" / "NODE.md", "---\nstatus: open\n---\nThe node.\n");
    fuzz::write_file(root / "docs" / "REPORTS" / "REPORT-001-x.md", "# X\n\nBy ZUZ, 2024-01-01 10:00\n");
    fuzz::run("cd '" + root.string() + "' && git init -q && git add -A && git commit -q -m first");
    db::init_db(root);
    return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Rig rig(project());
    {
        std::lock_guard<std::mutex> lock(rig.host->mutex);
        rig.host->calls.clear();
    }
    auto ws = std::make_shared<testing::FakeWebSocket>(rig.loop->context());
    std::shared_ptr<Client> client = rig.server->add_client(ws);
    rig.server->receive(client, WsMessage{false, std::string(reinterpret_cast<const char*>(data), size)});
    rig.settle();
    for (const WsMessage& m : ws->written) {
        if (m.binary) continue;
        fuzz::require(text::valid_utf8(m.data), "a text message is not UTF-8");
        try {
            fuzz::require(json_text::read(m.data).is_object(), "a text message is not an object");
        } catch (const json_text::ReadError& e) {
            fuzz::broken(std::string("a text message is not JSON: ") + e.what());
        }
    }
    if (client->closed())
        fuzz::require(client->close_status() && client->close_status()->first >= 1000, "a close without a code");
    client->close(1000, "");
    rig.settle();
    return 0;
}
