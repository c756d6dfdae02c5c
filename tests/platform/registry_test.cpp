/*
 * Checks two platform back ends on Linux. The first is a file-backed registry that keeps each hive
 * as a file in a sandbox folder, read again by a second instance. The second is a process table
 * read from /proc, checked against the test process itself and against a missing root. The
 * registry cases cover typed values, case-insensitive lookups, subkey listing, the 32-bit view and
 * a damaged hive file.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "fixtures/sandbox.h"
#include "platform/os_error.h"
#include "platform/processes.h"
#include "platform/registry.h"

using namespace tolvane::platform;

TEST(FileRegistry, TypedValuesRoundTripAndMatchIgnoringCase) {
    tolvane::test::Sandbox sb;
    auto reg = make_file_registry(sb.root());
    // Writes one value of each of the three types under keys in the current-user hive.
    ASSERT_EQ(reg->set_value(Hive::current_user, "Software\\TavoMirkelRP\\Launcher", "SoftwareDeviceKeyEnrolled",
                             RegValue::dword(1)),
              k_reg_ok);
    ASSERT_EQ(reg->set_value(Hive::current_user, "Software\\Valve\\Steam", "SteamPath", RegValue::string("/s")), k_reg_ok);
    ASSERT_EQ(reg->set_value(Hive::current_user, "Software\\Valve\\Steam\\ActiveProcess", "ActiveUser",
                             RegValue::dword_big_endian(0x01020304)),
              k_reg_ok);

    // A second instance reads what the first wrote: the hive lives on disk.
    auto again = make_file_registry(sb.root());
    RegValue v;
    // Key path and value name differ in case from how they were written, and the lookup still
    // finds the value.
    ASSERT_EQ(again->get_value(Hive::current_user, "software\\tavomirkelrp\\LAUNCHER", "softwaredevicekeyenrolled", v),
              k_reg_ok);
    EXPECT_EQ(v.type, RegType::dword);
    // A dword is stored as four bytes in little-endian order: 1 becomes {1,0,0,0}.
    EXPECT_EQ(v.data, (std::vector<std::uint8_t>{1, 0, 0, 0}));
    ASSERT_EQ(again->get_value(Hive::current_user, "Software\\Valve\\Steam\\ActiveProcess", "ActiveUser", v), k_reg_ok);
    EXPECT_EQ(v.type, RegType::dword_big_endian);
    // A big-endian dword keeps its most significant byte first: 0x01020304 becomes {1,2,3,4}.
    EXPECT_EQ(v.data, (std::vector<std::uint8_t>{1, 2, 3, 4}));
    ASSERT_EQ(again->get_value(Hive::current_user, "Software\\Valve\\Steam", "SteamPath", v), k_reg_ok);
    EXPECT_EQ(v.text(), "/s");

    EXPECT_EQ(again->get_value(Hive::current_user, "Software\\Valve\\Steam", "Missing", v), k_reg_not_found);
    EXPECT_EQ(again->get_value(Hive::current_user, "Software\\Nope", "x", v), k_reg_not_found);
    // The hives are kept apart. The same key path under local_machine is not found.
    EXPECT_EQ(again->get_value(Hive::local_machine, "Software\\Valve\\Steam", "SteamPath", v), k_reg_not_found);

    std::vector<std::string> kids;
    ASSERT_EQ(again->subkeys(Hive::current_user, "Software", kids), k_reg_ok);
    // Subkey names come back with the case they were written with.
    EXPECT_EQ(kids, (std::vector<std::string>{"TavoMirkelRP", "Valve"}));
    EXPECT_EQ(again->subkeys(Hive::current_user, "Software\\Absent", kids), k_reg_not_found);
}

TEST(FileRegistry, Wow64ViewAndDamagedHive) {
    tolvane::test::Sandbox sb;
    auto reg = make_file_registry(sb.root());
    const char* un = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Game";
    // The value is written under the WOW6432Node path of the local-machine hive.
    ASSERT_EQ(reg->set_value(Hive::local_machine, "Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Game",
                             "DisplayName", RegValue::string("x")),
              k_reg_ok);
    RegValue v;
    // The 32-bit view maps the plain path onto the WOW6432Node one, so the value is found there.
    // The 64-bit view does not map it, so the value is absent.
    EXPECT_EQ(reg->get_value(Hive::local_machine, un, "DisplayName", v, RegView::view32), k_reg_ok);
    EXPECT_EQ(reg->get_value(Hive::local_machine, un, "DisplayName", v, RegView::view64), k_reg_not_found);

    // Overwrites the current-user hive file with text that does not parse.
    sb.write("HKCU.json", "{not json");
    // A hive file that cannot be read yields invalid_data, not not_found.
    EXPECT_EQ(reg->get_value(Hive::current_user, "Software", "x", v), k_reg_invalid_data);
}

TEST(ProcTable, SeesItselfWithImageAndSession) {
    auto t = make_proc_process_table();
    auto self = t->self();
    ASSERT_TRUE(self);
    const ProcessInfo& me = *self;
    EXPECT_EQ(me.pid, std::uint32_t(::getpid()));
    // The image name is the test binary's name.
    EXPECT_EQ(me.image_name, "test_platform");
    EXPECT_EQ(me.uid, ::getuid());
    bool found = false;
    auto all = t->list();
    ASSERT_TRUE(all);
    for (const auto& p : *all)
        if (p.pid == me.pid) found = ProcessTable::same_session(p, me);
    EXPECT_TRUE(found);
    // A pid that is very unlikely to be in use gives an empty result and no failure.
    EXPECT_FALSE(t->find(0x7FFFFFF0u));
}

TEST(ProcTable, AnUnreadableTableIsAFailureNotAnEmptyList) {
    // The table reads from a root that does not exist.
    auto t = make_proc_process_table("/nonexistent-proc");
    auto all = t->list();
    ASSERT_FALSE(all);
    // The error keeps errno's ENOENT and its system text, so callers can tell a failed read apart
    // from a list with nothing in it.
    EXPECT_EQ(all.os_code(), ENOENT);
    EXPECT_EQ(all.error(), system_error_text(ENOENT));
}
