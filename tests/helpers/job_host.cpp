// Plays the launcher in tests of the job's lifetime: starts PROGRAM in a job, writes the
// started process id to READY_FILE, then waits to be killed.
//   job_host PROGRAM READY_FILE
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/job.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    auto factory = tolvane::platform::make_job_factory();
    auto start = factory->start(argv[1], std::string("\"") + argv[1] + "\"", std::filesystem::path(argv[1]).parent_path());
    if (!start) return 3;
    auto job = start.take();
    {
        const std::string tmp = std::string(argv[2]) + ".part";
        std::ofstream(tmp) << job->process_id();
        std::rename(tmp.c_str(), argv[2]);
    }
    for (;;) pause();
}
