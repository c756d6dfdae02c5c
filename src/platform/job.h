#pragma once
// A job: the processes of one game launch, ended together. On Windows a job object with
// the kill-on-close limit; elsewhere an equivalent the platform layer provides.
// Dropping the object closes the handles, which ends every process still in the job.
#include <cstdint>

namespace tolvane::platform {

class GameJob {
public:
    virtual ~GameJob() = default;
    // Ends every process in the job with `exit_code`; false when that failed.
    virtual bool terminate(std::uint32_t exit_code) = 0;
};

}  // namespace tolvane::platform
