// This machine's key storage: no TPM is reachable through this seam on Linux, so the
// platform provider answers as Windows does on a machine without one.
#include "platform/key_storage.h"

namespace tolvane::platform {

namespace {

class HostKeyStorage final : public KeyStorage {
public:
    explicit HostKeyStorage(std::optional<std::filesystem::path> local_data_dir)
        : m_local_data_dir(std::move(local_data_dir)) {}

    SecurityStatus open_storage_provider(std::string_view provider_name, std::uint32_t,
                                         std::unique_ptr<StorageProvider>& out) override {
        if (provider_name == k_platform_crypto_provider) return k_nte_device_not_found;
        if (provider_name != k_software_key_storage_provider) return k_nte_prov_dll_not_found;
        if (!m_local_data_dir) return k_nte_fail;
        out = make_file_key_provider(*m_local_data_dir / "keys");
        return k_key_ok;
    }

private:
    std::optional<std::filesystem::path> m_local_data_dir;
};

}  // namespace

std::shared_ptr<KeyStorage> make_host_key_storage(std::optional<std::filesystem::path> local_data_dir) {
    return std::make_shared<HostKeyStorage>(std::move(local_data_dir));
}

std::shared_ptr<KeyStorage> make_software_key_storage(std::optional<std::filesystem::path> local_data_dir) {
    return make_host_key_storage(std::move(local_data_dir));
}

}  // namespace tolvane::platform
