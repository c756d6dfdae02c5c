#pragma once
// Giving the queue slot back after the player stopped the game.
namespace tolvane {

class Core;
struct Launcher;

// Sends the signed "leave" for the session in `launcher` (which must hold one), ignoring
// the outcome. Runs with the Launcher lock held.
void leave_queue_after_kill(Core& core, Launcher& launcher);

}  // namespace tolvane
