// The game's job keeper as a program of its own (job_keeper_linux.cpp): the launcher's
// forked child starts it so that nothing of the launcher's memory stays held while the
// game runs. Started by the launcher only; anything else gets exit code 2.
#include "platform/linux/job_keeper_linux.h"

int main(int argc, char** argv, char** envp) {
    tolvane::platform::job_keeper::KeeperPlan plan{};
    if (!tolvane::platform::job_keeper::plan_from_arguments(argc, argv, envp, plan)) return 2;
    tolvane::platform::job_keeper::run_keeper(plan);
}
