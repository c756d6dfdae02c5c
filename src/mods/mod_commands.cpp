/*
 * Implements the two optional-mod choice commands: listing the choices from the live manifest
 * together with the saved opt-outs, and saving a new opt-out list.
 */
#include "mods/mod_commands.h"

#include "core/texts.h"
#include "mods/manifest.h"
#include "net/http_client.h"

namespace tolvane {

CommandResult cmd_mod_choices(Core& core, const Json&) {
    std::string origin;
    std::shared_ptr<HttpClient> client;
    {
        // The origin and the client are copied under the state lock and the lock is released
        // before the network fetch; the shared_ptr keeps the client alive after release. A
        // session's own client takes precedence over the core one.
        auto guard = core.state.lock();
        if (!guard->session) return fail(texts::k_sign_in_first);
        origin = guard->session->origin.origin();
        client = guard->client ? guard->client : core.http;
    }
    if (!core.platform.config_dir) return fail(texts::k_no_config_folder);
    auto manifest = mods::fetch_manifest(origin, *client);
    if (!manifest) return manifest.failure();
    auto opt_outs = mods::read_opt_outs(*core.platform.config_dir);
    if (!opt_outs) return opt_outs.failure();
    return mods::build_mod_choices(manifest->files, *opt_outs);
}

Status check_save_mod_choices_args(const Json& args) {
    const char* bad_args = "คำสั่ง save_mod_choices ต้องมีค่า \"excluded\" เป็นรายการข้อความ";
    // Only the shape is checked here: an object whose "excluded" is an array of strings. The id
    // rules are applied later by write_opt_outs.
    if (!args.is_object() || !args.contains("excluded") || !args["excluded"].is_array()) return fail(bad_args);
    for (const auto& e : args["excluded"])
        if (!e.is_string()) return fail(bad_args);
    return {};
}

CommandResult cmd_save_mod_choices(Core& core, const Json& args) {
    std::vector<std::string> excluded;
    // Relies on check_save_mod_choices_args having passed, since each element is read as a string
    // without a further check.
    for (const auto& e : args["excluded"]) excluded.push_back(e.get<std::string>());
    if (!core.platform.config_dir) return fail(texts::k_no_config_folder);
    auto written = mods::write_opt_outs(*core.platform.config_dir, excluded);
    if (!written) return written.failure();
    // Success is reported as JSON null.
    return Json(nullptr);
}

}  // namespace tolvane
