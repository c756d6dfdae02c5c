// This machine's key storage: no TPM is reachable through this seam on Linux, so the
// platform provider answers as Windows does on a machine without one.
#include "platform/key_storage.h"
#include "platform/software_key_storage.h"

namespace tolvane::platform {

std::shared_ptr<KeyStorage> make_host_key_storage(std::optional<std::filesystem::path> local_data_dir) {
    return make_software_only_storage(std::move(local_data_dir), make_file_key_provider);
}

std::shared_ptr<KeyStorage> make_software_key_storage(std::optional<std::filesystem::path> local_data_dir) {
    return make_host_key_storage(std::move(local_data_dir));
}

}  // namespace tolvane::platform
