#pragma once
// Player texts that more than one part of the launcher gives for the same situation,
// defined once so they can never drift apart.
namespace tolvane::texts {

inline constexpr const char* k_sign_in_first = "เข้าสู่ระบบก่อน";
inline constexpr const char* k_game_already_open = "ArcaneMP หรือ Hogwarts Legacy เปิดอยู่แล้ว";
inline constexpr const char* k_no_config_folder = "หาโฟลเดอร์ตั้งค่า Launcher ไม่พบ";
inline constexpr const char* k_invalid_queue_action = "คำสั่งคิวไม่ถูกต้อง";

}  // namespace tolvane::texts
