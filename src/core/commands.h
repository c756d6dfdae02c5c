#pragma once
// What a command handler answers: one JSON value or one text. Handlers decode their own
// arguments and take the Launcher lock themselves, at the points their rules name; the
// command table (app/) says which thread runs each and which take the mod-operation lock.
#include "base/json.h"
#include "base/result.h"
#include "core/core.h"

namespace tolvane {

using CommandResult = Result<Json>;
using CommandHandler = CommandResult (*)(Core& core, const Json& args);
using ArgumentCheck = Status (*)(const Json& args);

}  // namespace tolvane
