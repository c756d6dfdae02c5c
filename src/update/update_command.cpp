#include "update/update_command.h"

namespace tolvane {

CommandResult cmd_check_update(Core&, const Json&) { return fail("ฟังก์ชันนี้ยังไม่พร้อมใช้งานใน Launcher รุ่นนี้"); }

}  // namespace tolvane
