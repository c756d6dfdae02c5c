/*
 * Runs a loopback HTTPS server for the mod tests, with an HTTP client that is given the server's
 * CA file. The server serves a manifest at /api/mods/v2 and serves each published file at a path
 * built from its digest and name. Tests call publish to add files, set manifest_body to replace
 * the generated manifest, or put a function in misbehave to build a file's response from its real
 * body. Route handlers take the mutex while they read the shared maps, and file_requests counts
 * file fetches in the server's request log.
 */
#pragma once
// A loopback HTTPS server that publishes a mod manifest and serves its files, with hooks
// to misbehave per file.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "community_server/https_server.h"
#include "mods/mod_fixture.h"
#include "net/http_client.h"

namespace tolvane::test {

struct ModServer {
    ModServer() {
        auto started = HttpsServer::start();
        // A constructor cannot return a Result, so a failed start throws with the server's error
        // text and the test fails during fixture setup.
        if (!started) throw std::runtime_error(started.error());
        server = std::move(started.value());
        HttpClientOptions o;
        o.extra_ca_file = server->ca_file();
        auto c = HttpClient::create(o);
        if (!c) throw std::runtime_error(c.error());
        client = c.value();
        server->route("GET", "/api/mods/v2", [this](const ReceivedRequest&) {
            ServerResponse r;
            r.headers = {{"Content-Type", "application/json"}};
            std::lock_guard l(mutex);
            // An empty manifest_body means no override is set, so the manifest is rebuilt from
            // files on every request; files published after start appear in the next fetch.
            r.body = manifest_body.empty() ? manifest_json() : manifest_body;
            return r;
        });
    }

    // Publishes a file: in the manifest and at /api/mods/files/<sha>/<name>.
    void publish(const std::string& name, const std::string& content, bool optional = false) {
        auto f = mod_file(name, content, optional);
        std::lock_guard l(mutex);
        files.push_back(f);
        bodies[name] = content;
        // The handler looks up the body and any misbehave hook by name when a request arrives, so
        // a hook set after publish still applies to later fetches.
        server->route("GET", "/api/mods/files/" + f.sha256 + "/" + name, [this, name](const ReceivedRequest&) {
            std::function<ServerResponse(const std::string&)> custom;
            std::string body;
            {
                std::lock_guard l(mutex);
                body = bodies[name];
                if (auto it = misbehave.find(name); it != misbehave.end()) custom = it->second;
            }
            // The hook is copied out under the lock and called after the lock is released, so it
            // never runs while the mutex is held.
            if (custom) return custom(body);
            ServerResponse r;
            r.body = body;
            return r;
        });
    }

    std::string manifest_json() const {
        Json files_json = Json::array();
        for (const auto& f : files) {
            Json j = Json::object();
            j["name"] = f.name;
            j["sha256"] = f.sha256;
            j["size"] = f.size;
            // The optional key is written only for optional files; for all others it is absent
            // rather than false.
            if (f.optional) j["optional"] = true;
            files_json.push_back(j);
        }
        Json m = Json::object();
        m["version"] = 1;
        m["files"] = files_json;
        return dump_json(m);
    }

    std::string origin() const { return server->url(""); }

    std::size_t file_requests() const {
        std::size_t n = 0;
        // Only paths that begin with /api/mods/files/ are counted, so manifest fetches never add
        // to the total.
        for (const auto& r : server->requests())
            if (r.path().rfind("/api/mods/files/", 0) == 0) ++n;
        return n;
    }

    std::unique_ptr<HttpsServer> server;
    std::shared_ptr<HttpClient> client;
    mutable std::mutex mutex;
    std::vector<mods::ModFile> files;
    std::map<std::string, std::string> bodies;
    std::string manifest_body;  // when set, served instead of the published files
    // Keyed by file name; the function gets the true published body and returns the whole
    // response, such as a wrong status, bytes or chunking.
    std::map<std::string, std::function<ServerResponse(const std::string& body)>> misbehave;
};

}  // namespace tolvane::test
